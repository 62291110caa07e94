#include "bridge/ws_session.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <array>
#include <deque>
#include <optional>
#include <utility>

#include "bridge/messages.h"
#include "core/events.h"
#include "core/json_text.h"
#include "core/router.h"

namespace sonvale::bridge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// How long a peer has to answer our close frame before the connection is
// cut: stopping the server waits for that at most.
constexpr auto kCloseGrace = std::chrono::seconds(1);

// The largest frame a message is cut into. Beast's default of 4 KiB made a
// 26 MB listing 6,465 frames, each its own write; between two frames a ping
// or the close can still go out.
constexpr size_t kFrameBytes = size_t{1} << 20;

// One message as it goes out: written from its pieces, so that a large
// value that came as text is never copied into a frame of its own.
struct Outgoing {
  std::string head;
  std::string body;
  std::string tail;
  bool binary = false;
};

// {"id":…,"ok":<value>} or {"id":…,"err":<error>}, as the tree of the same
// members would be written.
Outgoing reply_message(const Json& id, Result<JsonText> r) {
  Outgoing out;
  out.head = "{\"id\":" + json_text::dump(id) + (r.has_value() ? ",\"ok\":" : ",\"err\":");
  out.body = r.has_value() ? std::move(r.value().text) : json_text::dump(r.error().value());
  out.tail = "}";
  return out;
}

}  // namespace

// Everything but the constructor and `deliver` runs on the connection's
// strand, so the members below need no lock.
class WsSession : public std::enable_shared_from_this<WsSession>, public EventSink {
 public:
  WsSession(std::shared_ptr<WsSessions> sessions, tcp::socket&& socket, std::string window)
      : sessions_(std::move(sessions)), ws_(std::move(socket)), window_(std::move(window)) {}

  void run(Request upgrade) {
    if (!sessions_->add(shared_from_this())) return;  // stopping: the socket is dropped
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(sessions_->max_message_);
    ws_.write_buffer_bytes(kFrameBytes);
    ws_.async_accept(upgrade, beast::bind_front_handler(&WsSession::on_accept, shared_from_this()));
  }

  void deliver(const std::string& event, const Json& payload) override {
    auto frame = encode_event(event, payload);
    send(Outgoing{{}, std::move(frame.data), {}, frame.binary});
  }

  // Any thread. Waits for the frames already queued, then closes.
  void close() {
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
      self->closing_ = true;
      if (self->accepted_ && self->queue_.empty()) self->do_close();
    });
  }

 private:
  void on_accept(beast::error_code ec) {
    if (ec) return finish();
    accepted_ = true;
    if (closing_) return do_close();
    sessions_->events_.add_sink(std::static_pointer_cast<EventSink>(shared_from_this()));
    do_read();
  }

  void do_read() {
    ws_.async_read(buffer_, beast::bind_front_handler(&WsSession::on_read, shared_from_this()));
  }

  void on_read(beast::error_code ec, std::size_t) {
    if (ec) {
      // Closed, or a frame the protocol refuses (bad UTF-8, too large): the
      // WebSocket layer has already answered with the matching close code.
      return finish();
    }
    std::string data = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    if (ws_.got_text())
      on_text(data);
    else
      on_binary(data);
    do_read();
  }

  void send_error(const Json& id, const std::string& text) {
    Json msg = Json::object();
    msg["id"] = id;
    msg["err"] = text;
    send(wire_json(msg));
  }

  void on_text(const std::string& data) { handle(decode_text_message(data, window_, &sessions_->router_)); }
  void on_binary(const std::string& data) { handle(decode_binary_message(data, window_)); }

  void handle(Message message) {
    if (auto* refused = std::get_if<RefusedMessage>(&message)) return send_error(refused->id, refused->error);
    if (auto* emit = std::get_if<EmitMessage>(&message))
      return sessions_->events_.emit(emit->event, std::move(emit->payload));
    auto& call = std::get<CallMessage>(message);
    dispatch(std::move(call.call), std::move(call.id));
  }

  void dispatch(Call call, Json id) {
    std::weak_ptr<WsSession> weak = shared_from_this();
    sessions_->router_.dispatch_text(std::move(call), [weak, id](Result<JsonText> r) {
      if (auto self = weak.lock()) self->send(reply_message(id, std::move(r)));
    });
  }

  // Any thread: queues the text; messages are written one after the other.
  void send(std::string text) { send(Outgoing{{}, std::move(text), {}, false}); }
  void send(Outgoing message) {
    asio::post(ws_.get_executor(), [self = shared_from_this(), message = std::move(message)]() mutable {
      if (self->closing_) return;
      self->queue_.push_back(std::move(message));
      if (self->queue_.size() == 1) self->do_write();
    });
  }

  void do_write() {
    const Outgoing& m = queue_.front();
    ws_.binary(m.binary);
    const std::array<asio::const_buffer, 3> pieces{asio::buffer(m.head), asio::buffer(m.body), asio::buffer(m.tail)};
    ws_.async_write(pieces, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec)
        self->queue_.clear();
      else
        self->queue_.pop_front();
      if (!self->queue_.empty()) return self->do_write();
      // Only one write, the close frame included, may be under way at a time.
      if (self->closing_) self->do_close();
    });
  }

  void do_close() {
    if (close_started_) return;
    close_started_ = true;
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.handshake_timeout = kCloseGrace;  // also bounds the close handshake
    ws_.set_option(timeouts);
    ws_.async_close(websocket::close_code::going_away, [self = shared_from_this()](beast::error_code) { self->finish(); });
  }

  // The session's last step, whichever way it ended; the read that was
  // under way, if any, ends too and comes here again.
  void finish() {
    if (finished_) return;
    finished_ = true;
    sessions_->remove(shared_from_this());
  }

  std::shared_ptr<WsSessions> sessions_;
  websocket::stream<beast::tcp_stream> ws_;
  std::string window_;
  beast::flat_buffer buffer_;
  std::deque<Outgoing> queue_;
  bool accepted_ = false;
  bool closing_ = false;
  bool close_started_ = false;
  bool finished_ = false;
};

// ---------------------------------------------------------------------------

WsSessions::WsSessions(Router& router, Events& events, size_t max_message)
    : router_(router), events_(events), max_message_(max_message) {}

WsSessions::~WsSessions() = default;

bool WsSessions::add(const std::shared_ptr<WsSession>& session) {
  auto added = state_.with([&](State& s) {
    if (s.closing) return false;
    s.open.insert(session);
    open_count_ = s.open.size();
    return true;
  });
  return added && *added;
}

void WsSessions::remove(const std::shared_ptr<WsSession>& session) {
  (void)state_.with([&](State& s) {
    s.open.erase(session);
    open_count_ = s.open.size();
  });
  open_count_.notify_all();
}

void WsSessions::close_all() {
  auto open = state_.with([](State& s) {
    s.closing = true;
    return s.open;
  });
  if (!open) return;
  for (const auto& session : *open) session->close();
}

void WsSessions::wait_until_closed() {
  for (size_t n = open_count_.load(); n != 0; n = open_count_.load()) open_count_.wait(n);
}

void start_ws_session(std::shared_ptr<WsSessions> sessions, tcp::socket&& socket, std::string window,
                      Request upgrade) {
  std::make_shared<WsSession>(std::move(sessions), std::move(socket), std::move(window))->run(std::move(upgrade));
}

}  // namespace sonvale::bridge
