#include "lib.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <string_view>

#include "ai/copilot/coach_knowledge.h"
#include "ai/copilot/coach_state.h"
#include "ai/copilot/decide.h"
#include "ai/copilot/library_knowledge.h"
#include "ai/copilot/title.h"
#include "ai/engine/local_engine.h"
#include "ai/wiki/wiki_navigator.h"
#include "audio/system_audio_capture.h"
#include "bridge/server.h"
#include "cloud/endpoints.h"
#include "cloud/transcribe.h"
#include "commands/registry.h"
#include "core/app.h"
#include "core/app_context.h"
#include "core/environment.h"
#include "core/fs_util.h"
#include "core/router.h"
#include "core/shutdown.h"
#include "library/db.h"
#include "library/mirror.h"
#include "library/recording_sessions.h"
#include "local_stt/file_job.h"
#include "local_stt/service.h"
#include "rag/engine.h"
#include "rag/folder_service.h"
#include "rag/import.h"
#include "rag/schema.h"
#include "settings/paths.h"
#include "settings/prompt_language.h"
#include "settings/secrets.h"
#include "settings/settings.h"
#include "shell/desktop.h"
#include "shell/single_instance.h"
#include "shell/updates.h"

namespace sonvale {

namespace fs = std::filesystem;

namespace {

constexpr int kStartupFailed = 101;

// The bridge port is remembered so that the page's origin, and with it its
// local storage, stays the same from one launch to the next.
fs::path port_file() {
  auto d = paths::data_dir();
  return d ? *d / "Sonvale" / "bridge-port" : fs::path();
}

uint16_t remembered_port() {
  auto f = port_file();
  if (f.empty()) return 0;
  auto text = paths::read_file(f);
  if (!text) return 0;
  try {
    int p = std::stoi(*text);
    return (p > 1024 && p < 65536) ? static_cast<uint16_t>(p) : 0;
  } catch (...) {
    return 0;
  }
}

void remember_port(uint16_t port) {
  auto f = port_file();
  // The settings folder: owner-only when this is the first to create it.
  if (f.empty() || !fs_util::create_private_dirs(f.parent_path())) return;
  if (auto st = paths::write_file_atomic(f, std::to_string(port)); !st)
    std::cerr << "[bridge] could not remember the port: " << st.error().text() << "\n";
}

// Written to by the signal handler and by exit requests; read by `run`.
int g_wake_fd = -1;

void on_exit_signal(int sig) {
  const int saved = errno;
  const char byte = static_cast<char>(sig);
  (void)!::write(g_wake_fd, &byte, 1);
  errno = saved;
}

bool has_display() {
  auto set = [](environment::Name n) {
    const char* v = environment::get(n);
    return v != nullptr && *v != '\0';
  };
  return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

}  // namespace

Status create_services(App& app) {
  auto& state = app.state();
  // The shutdown steps of the services below register into this one.
  auto shutdown = std::make_shared<ShutdownCoordinator>();
  state.manage(shutdown);
  // The desktop's own services (system opener, start at login, notifications).
  state.manage(std::make_shared<Desktop>());
  // The credential store (its back end is chosen at its first use) and the
  // services that read keys from it.
  std::shared_ptr<secrets::SecretStore> credentials = std::make_shared<secrets::ChosenStore>();
  state.manage(credentials);
  state.manage(std::make_shared<Settings>(*credentials));
  state.manage(std::make_shared<ai::prompts::PromptLanguage>());
  // The live-caption socket addresses, read (and any refused override
  // reported) once.
  state.manage(std::make_shared<cloud::ServiceEndpoints>(cloud::service_endpoints_from_environment()));
  // The long-lived services follow, always in this order: recording sessions,
  // system-audio capture, the database, the coach run registry, the decision
  // registry, the local model engine, the knowledge-base engine, the
  // linked-folder service, the wiki-navigator sessions, the coach-suggestion
  // mirror, the recording-state mirror, the updates manager and on-device
  // speech to text. None of them starts a thread, a task or a process here.
  state.manage(std::make_shared<RecordingSessions>());

  // System-audio capture: idle until the page starts one; at exit the
  // running capture is stopped before anything else.
  auto capture = std::make_shared<SystemAudioCapture>(audio::make_pulse_backend());
  state.manage(capture);
  shutdown->add(ShutdownCoordinator::Step::SystemAudio, [capture] { capture->stop(std::nullopt); });

  auto db = Db::open();
  if (!db) return Error("open DB: " + db.error().text());
  // The knowledge base's tables, created or brought up to date before any
  // service or command can reach them; a failure stops start-up as a failed
  // open does.
  if (auto st = rag::ensure_schema(**db); !st) return Error("open DB: " + st.error().text());
  std::shared_ptr<Db> library = *db;
  state.manage(std::move(*db));

  // The coach run registry: no run, no remembered cancel.
  state.manage(std::make_shared<ai::coach::CoachState>());
  // The decision registry: no decision runs and no cancel is remembered yet.
  state.manage(std::make_shared<ai::orv::OrvState>());
  // The local model engine: nothing runs until the page starts it; at exit
  // its install and pulls are cancelled and its own runtime is stopped. The
  // title suggestion reaches it through its own narrow view.
  auto engine = std::make_shared<ai::LocalEngine>();
  engine->add_shutdown_steps(*shutdown);
  state.manage(engine);
  state.manage<ai::title::LocalModelEngine>(std::make_shared<ai::title::LocalEngineRoute>(engine));
  // The knowledge-base engine: no model is fetched or loaded until the first
  // text is embedded.
  auto rag_engine = std::make_shared<rag::RagEngine>();
  state.manage(rag_engine);
  // The linked-folder service: its watcher starts once the bridge is up; at
  // exit the watcher is told to stop and any running sync is waited for.
  auto folder_service = std::make_shared<rag_folders::RagFolderService>();
  folder_service->add_shutdown_step(*shutdown, app.runtime());
  state.manage(folder_service);
  // The wiki navigator: no server runs until the copilot's first question;
  // at exit the running navigation is stopped and every server killed.
  auto wiki = std::make_shared<ai::wiki_navigator::WikiNavigatorState>();
  state.manage(wiki);
  shutdown->add(ShutdownCoordinator::Step::Jobs, [wiki = std::weak_ptr(wiki)] {
    if (auto w = wiki.lock()) w->shutdown();
  });
  // What the copilot's runs read of the knowledge projects and their wiki.
  state.manage<ai::coach::CoachKnowledge>(std::make_shared<ai::coach::LibraryKnowledge>(library, rag_engine, wiki));

  // The widget mirror, then the updates manager with the capture/update gate.
  state.manage(std::make_shared<CoachMirrorStore>());
  state.manage(std::make_shared<RecordingMirrorStore>());
  state.manage(std::make_shared<UpdatesManager>());
  // On-device speech to text: no model is loaded until the first
  // transcription asks for one; a running model download is cancelled at exit.
  auto stt = std::make_shared<local_stt::LocalStt>();
  stt->add_shutdown_step(*shutdown);
  state.manage(stt);
  return {};
}

int run(int argc, char** argv, NativeShell native_shell) {
  bool headless = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--headless") {
      headless = true;
    } else if (a == "--version") {
      std::cout << AppContext::name << " " << AppContext::version << "\n";
      return 0;
    } else {
      std::cerr << "usage: sonvale [--headless] [--version]\n";
      return 2;
    }
  }
  // What the run is set up from, read before any other thread exists.
  environment::read_at_start_up();
  if (!native_shell || !has_display()) headless = true;

  // The embedding model's cache folder, for the whole process. Set here, while
  // this is the only thread: setenv beside running threads is unsafe.
  if (auto cache = rag::embeddings_cache_dir()) ::setenv("HF_HOME", cache->c_str(), 1);
  // A low default soft limit (1,024) must not let a burst of connections to
  // the bridge starve the program of descriptors.
  fs_util::raise_descriptor_limit();

  // Held back during start-up; the exit signals are handled once the
  // program is up (below for headless, by the shell's own handler otherwise).
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  // A second launch must learn that it is second before anything opens the
  // database or runs the one-time import: the first instance owns them.
  switch (SingleInstance::acquire(std::string(AppContext::identifier))) {
    case SingleInstance::Outcome::AlreadyRunning:
      return 0;
    case SingleInstance::Outcome::Primary:
      // Scratch folders that a crash left behind hold a user's recording.
      // Only the one running instance may sweep them: another one's would
      // still be in use.
      cloud::sweep_scratch_dirs(paths::temp_dir());
      // Only now is no other instance using a scratch folder.
      local_stt::sweep_stale_scratch();
      rag::sweep_stale_demo_dirs();
      break;
    case SingleInstance::Outcome::Unavailable:
      break;
  }

  auto app = std::make_unique<App>();
  try {
    if (auto st = create_services(*app); !st) {
      std::cerr << st.error().text() << "\n";
      return kStartupFailed;
    }
  } catch (const std::exception& e) {  // a service registered twice, or no memory
    std::cerr << e.what() << "\n";
    return kStartupFailed;
  }

  Router router(*app);
  try {
    register_all_commands(router);
  } catch (const DuplicateCommand& e) {
    std::cerr << "[startup] " << e.what() << "\n";
    return kStartupFailed;
  }

  BridgeOptions opts;
  opts.preferred_port = remembered_port();
  if (auto recordings = paths::recordings_dir()) opts.asset_scope = *recordings;
  BridgeServer bridge(*app, router, opts);
  try {
    remember_port(bridge.start());
  } catch (const std::exception& e) {
    std::cerr << "[bridge] " << e.what() << "\n";
    return kStartupFailed;
  }

  rag_folders::start_folder_watcher(*app, app->state().try_get<Db>(), app->state().try_get<rag::RagEngine>(),
                                    app->state().try_get<rag_folders::RagFolderService>());

  int status = 0;
  if (!headless) {
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    status = native_shell(*app, bridge);
  } else {
    // Signals are caught by a handler (whichever thread they land on; some
    // libraries start threads of their own) and passed to this thread
    // through a pipe, together with exit requests from the tray or commands.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      std::cerr << "[startup] pipe: " << std::strerror(errno) << "\n";
      return kStartupFailed;
    }
    g_wake_fd = fds[1];
    struct sigaction sa {};
    sa.sa_handler = on_exit_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
    std::atomic<int> exit_code{0};
    app->set_exit_handler([&exit_code](int code) {
      exit_code = code;
      const char byte = 0;
      (void)!::write(g_wake_fd, &byte, 1);
    });
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    std::cout << "ready " << bridge.launch_url() << std::endl;
    char byte = 0;
    while (::read(fds[0], &byte, 1) < 0 && errno == EINTR) {
    }
    shutdown_owned_services(*app);
    status = byte == 0 ? exit_code.load() : 0;
  }
  bridge.stop();
  std::cout.flush();
  // Commands still running are not waited for: end the process here rather
  // than in the destructors of services that other threads may still use.
  std::_Exit(status);
}

}  // namespace sonvale
