/*
 * Brings files into a project as indexed documents, whether given one by one, found in a
 * directory, or written as a demo wiki. import_one_document is the common path: it reads and
 * hashes the file, writes a copy, records it in the database, and has index_existing_document
 * extract, embed and store the copy's text. Extraction and embedding run between database holds,
 * not inside one. Lists and directories collect a result per file, so one failure does not stop
 * the rest. Reindexing joins the same path at its last step, and deleting a project removes its
 * rows before its files.
 */
#include "rag/import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <iostream>

#include "core/fs_util.h"
#include "core/text_util.h"
#include "core/unique_fd.h"
#include "core/uuid.h"
#include "rag/folder_scan.h"
#include "rag/search.h"
#include "rag/store.h"
#include "rag/text.h"
#include "settings/paths.h"

namespace sonvale::rag {

namespace {

// Compared with directory names after ASCII lower-casing, so entries must be lower-case:
// "Node_Modules" is skipped through "node_modules". The list applies to directories met during the
// walk and not to its starting point, so a folder called "build" can still be imported directly.
constexpr std::array<std::string_view, 11> kSkippedFolders = {
    ".hg", ".git", ".svn", "dist", "build", ".next", ".nuxt", "target", ".cache", "__pycache__", "node_modules"};

struct DemoFile {
  const char* name;
  std::string_view content;
};

// The demo files, byte for byte (every line ends with a line feed).
const DemoFile kDemoEnglish[] = {
    {"product.md", R"md(# Lumen CRM: product overview

Lumen CRM is a simple CRM for small sales teams (2 to 50 people). This is a demo wiki that
Sonvale created so you can try the Tavrel. Replace it with your own documents at any time.

## What it does
- Shared pipeline with drag-and-drop deals.
- Email and calendar sync with Gmail and Outlook.
- Call notes and reminders on every contact.
- Weekly sales report sent every Monday at 9:00.

## Integrations
Slack, Zapier, Stripe and HubSpot import. A public REST API is available on the Pro plan.

## Data and security
Data is hosted in the EU (Frankfurt). Daily backups kept for 30 days. Two-factor login for
every user. GDPR data processing agreement available on request.
)md"},
    {"pricing.md", R"md(# Lumen CRM: pricing

| Plan | Price | Users | Includes |
|---|---|---|---|
| Starter | 12 EUR per user per month | up to 5 | Pipeline, contacts, email sync |
| Pro | 29 EUR per user per month | up to 50 | Everything in Starter, API, reports, automations |
| Enterprise | Custom quote | 50+ | Everything in Pro, SSO, dedicated manager |

- Free trial: 14 days of the Pro plan, no card needed.
- Annual billing: 2 months free (pay 10, get 12).
- Discounts: 20% for non-profits and education.
- Cancel anytime; no setup fees.
)md"},
    {"faq.md", R"md(# Lumen CRM: frequently asked questions

**Can I import my contacts?** Yes: CSV, Excel, HubSpot and Pipedrive, in a few minutes.

**Is there a mobile app?** Yes, for iOS and Android, included in every plan.

**What if a customer wants on-premise?** We do not offer on-premise. Offer the EU hosting and
the data processing agreement instead.

**How fast is support?** Starter: email within 24 h. Pro: chat within 2 h on working days.
Enterprise: a dedicated account manager.

**Common objection: "it's too expensive".** Remind them of the 14-day free trial and the annual
plan (2 months free), and that Starter starts at 12 EUR per user.
)md"},
};
// Needs as many entries as kDemoEnglish: write_demo_wiki picks one of the two arrays with a
// conditional expression and loops over it, which compiles only while both have the same array
// type.
const DemoFile kDemoSpanish[] = {
    {"producto.md", R"md(# Lumen CRM: el producto

Lumen CRM es un CRM sencillo para equipos de ventas pequeños (de 2 a 50 personas). Esta es una
wiki de prueba que Sonvale ha creado para que pruebes el Tavrel. Cámbiala por tus propios
documentos cuando quieras.

## Qué hace
- Embudo de ventas compartido con oportunidades que se arrastran.
- Sincroniza correo y calendario con Gmail y Outlook.
- Notas de llamada y recordatorios en cada contacto.
- Informe semanal de ventas cada lunes a las 9:00.

## Integraciones
Slack, Zapier, Stripe e importación desde HubSpot. API REST pública en el plan Pro.

## Datos y seguridad
Datos alojados en la UE (Fráncfort). Copias de seguridad diarias durante 30 días. Doble factor
para todos los usuarios. Contrato de encargo de tratamiento (RGPD) bajo petición.
)md"},
    {"precios.md", R"md(# Lumen CRM: precios

| Plan | Precio | Usuarios | Incluye |
|---|---|---|---|
| Starter | 12 EUR por usuario y mes | hasta 5 | Embudo, contactos, sincronización de correo |
| Pro | 29 EUR por usuario y mes | hasta 50 | Todo lo de Starter, API, informes, automatizaciones |
| Enterprise | Presupuesto a medida | más de 50 | Todo lo de Pro, SSO, gestor dedicado |

- Prueba gratis: 14 días del plan Pro, sin tarjeta.
- Pago anual: 2 meses gratis (pagas 10 y tienes 12).
- Descuentos: 20 % para ONG y educación.
- Cancela cuando quieras; sin cuota de alta.
)md"},
    {"preguntas.md", R"md(# Lumen CRM: preguntas frecuentes

**¿Puedo importar mis contactos?** Sí: CSV, Excel, HubSpot y Pipedrive, en pocos minutos.

**¿Hay app móvil?** Sí, para iOS y Android, incluida en todos los planes.

**¿Y si el cliente quiere instalarlo en sus servidores?** No ofrecemos instalación propia.
Ofrece el alojamiento en la UE y el contrato de encargo de tratamiento.

**¿Cómo de rápido es el soporte?** Starter: correo en 24 h. Pro: chat en 2 h en días
laborables. Enterprise: gestor de cuenta dedicado.

**Objeción típica: "es muy caro".** Recuerda la prueba gratis de 14 días, el plan anual (2 meses
gratis) y que Starter empieza en 12 EUR por usuario.
)md"},
};

// Replaces the content of an existing file. The result of close is checked because some file
// systems report a failed write only there, and release() gives up ownership first so that the
// descriptor is not closed twice. A failure midway can leave a partial file.
Status write_whole_file(const fs::path& p, std::string_view bytes) {
  UniqueFd fd = fs_util::open_private(p, O_WRONLY | O_CREAT | O_TRUNC);
  if (!fd) return Error(fs_util::errno_text(errno));
  SONVALE_TRY(fs_util::write_all(fd.get(), bytes));
  if (::close(fd.release()) != 0) return Error(fs_util::errno_text(errno));
  return {};
}

// Walks depth first and appends to `out`. The first error, even in a deep subfolder, ends the
// whole walk.
Status visit(const fs::path& dir, std::vector<fs::path>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Error(ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Error(ec.message());
    const fs::directory_entry& entry = *it;
    // symlink_status does not follow links, so a link counts as neither file nor directory and is
    // passed over. This also keeps a link that points back to a parent from making the recursion
    // endless.
    const auto st = entry.symlink_status(ec);
    if (ec) return Error(ec.message());
    if (fs::is_regular_file(st)) {
      if (is_supported_document(entry.path())) out.push_back(entry.path());
    } else if (fs::is_directory(st)) {
      const std::string name = entry.path().filename().native();
      const std::string key = text::is_valid_utf8(name) ? text::ascii_lower(name) : std::string();
      if (std::find(kSkippedFolders.begin(), kSkippedFolders.end(), key) != kSkippedFolders.end()) continue;
      SONVALE_TRY(visit(entry.path(), out));
    }
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if the
  // directory were finished. Without this check a partly read directory would pass for a complete
  // one.
  if (ec) return Error(ec.message());
  return {};
}

}  // namespace

// Both keys are always written, with null for the absent one; import_documents sets exactly one of
// the two.
Json to_json(const RagImportResult& r) {
  Json j = Json::object();
  j["sourcePath"] = r.source_path;
  j["document"] = r.document ? to_json(*r.document) : Json(nullptr);
  j["error"] = r.error ? Json(*r.error) : Json(nullptr);
  return j;
}

Json to_json(const RagDirectoryImportResult& r) {
  Json results = Json::array();
  for (const auto& x : r.results) results.push_back(to_json(x));
  Json j = Json::object();
  j["directoryPath"] = r.directory_path;
  j["discoveredCount"] = r.discovered_count;
  j["importedCount"] = r.imported_count;
  j["errorCount"] = r.error_count;
  j["results"] = std::move(results);
  return j;
}

Result<std::vector<fs::path>> collect_supported_documents(const fs::path& dir) {
  std::vector<fs::path> out;
  SONVALE_TRY(visit(dir, out));
  // Directory order is up to the file system, so sorting makes the import order repeatable.
  // path::compare goes component by component: "a/z.md" comes before "a-b.md", although "-" sorts
  // before "/" as a byte.
  std::stable_sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) { return a.compare(b) < 0; });
  return out;
}

// Works from the file the record names, which for an import is the project's copy and not the
// user's original. Only the final store holds the database; extraction and embedding, the slow
// steps, run before it.
Result<RagDocument> index_existing_document(Db& db, RagEngine& engine, const RagDocument& doc) {
  auto stored = [&]() -> Result<RagDocument> {
    auto text = extract_document_text(doc.source_path);
    if (!text) return text.error();
    auto prepared = prepare_document_chunks(engine, *text);
    if (!prepared) return prepared.error();
    return db.with_conn([&](sql::Connection& c) {
      return store_document_chunks(c, doc, prepared->chunks, prepared->vectors);
    });
  }();
  if (!stored) {
    // The text is also recorded on the document, so the failure can be seen later. If recording it
    // fails too, that second error is dropped and the caller still gets the first one.
    const std::string msg = stored.error().text();
    (void)db.with_conn([&](sql::Connection& c) { return mark_document_error(c, doc.id, msg); });
  }
  // Either way the project's searchable chunks may have changed.
  engine.search_cache().drop(doc.project_id);
  return stored;
}

Result<std::string> read_import_source(const fs::path& source) {
  auto st = fs_util::stat_path(source);
  if (!st) return Error("documento no encontrado");
  // Only a regular file has an end: a device would be read for ever and a
  // FIFO would hold the worker until a writer comes.
  if (S_ISDIR(st->st_mode)) return Error(fs_util::errno_text(EISDIR));
  if (!S_ISREG(st->st_mode)) return Error(rag_folders::kNotRegular);
  // Turns away a file that is already too large before it is opened. A file of exactly the limit
  // is accepted.
  if (static_cast<uint64_t>(st->st_size) > rag_folders::kSourceSizeLimit) return Error(rag_folders::kTooLarge);
  // Without blocking, in case the path was replaced by a FIFO since.
  UniqueFd fd(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return Error(fs_util::errno_text(errno));
  // The checks above were made on a path, which may name another file by now. fstat describes the
  // very file that this descriptor will read.
  struct stat now {};
  if (::fstat(fd.get(), &now) != 0) return Error(fs_util::errno_text(errno));
  if (!S_ISREG(now.st_mode)) return Error(rag_folders::kNotRegular);
  auto bytes = rag_folders::read_at_most(fd.get(), static_cast<uint64_t>(now.st_size), rag_folders::kSourceSizeLimit);
  if (!bytes) return bytes.error();
  // The file can grow after its size was taken, so the bytes actually read are measured as well.
  if (bytes->size() > rag_folders::kSourceSizeLimit) return Error(rag_folders::kTooLarge);
  return bytes;
}

// Returns the existing document when the content is already indexed, and otherwise the document as
// indexing left it. If indexing fails, the record and its copy stay, with the error marked on the
// record, so reindex_document can try again.
Result<RagDocument> import_one_document(Db& db, RagEngine& engine, std::string_view project_id,
                                        std::string_view source_path) {
  const fs::path source{std::string(source_path)};
  auto bytes = read_import_source(source);
  if (!bytes) return bytes.error();
  const std::string hash = hash_bytes(*bytes);
  const std::string last = source.filename().native();
  // The name goes into both the copy and the record, so an unusable one is refused before either
  // is made.
  if (last.empty() || !text::is_valid_utf8(last)) return Error("document path has no file name");
  // The copy is made of the bytes just hashed, so that it holds the content
  // its record names even when the original changes meanwhile.
  auto copy = write_document_snapshot(project_id, last, *bytes);
  // Clearing alone would keep the capacity. The buffer can be as large as the size limit, and
  // indexing reads the copy from disk again, so the memory is given back before that work starts.
  bytes->clear();
  bytes->shrink_to_fit();
  if (!copy) return copy.error();
  const std::string copy_text = text::path_text(*copy);
  const std::string& name = last;
  auto record = db.with_conn([&](sql::Connection& c) {
    return upsert_document_record(c, project_id, name, copy_text, std::string(source_path), hash);
  });
  // A document that already had this content keeps its own copy; the new one
  // would be read by nothing.
  if (!record || record->source_path != copy_text) ::unlink(copy->c_str());
  // Looked at only after the unlink, so that a failed database write also takes the new copy with
  // it.
  if (!record) return record.error();
  // Avoids embedding the same content twice. Importing a file whose bytes are already indexed with
  // 12 chunks ends here, its fresh copy removed above. A record that has no chunks, or whose
  // earlier indexing failed, goes on to be indexed.
  if (record->status == "indexed" && record->chunk_count > 0) return record;
  return index_existing_document(db, engine, *record);
}

// Gives one result per path, in the order given. Each file is recorded and indexed on its own, so
// files imported before a failure remain imported.
std::vector<RagImportResult> import_documents(Db& db, RagEngine& engine, std::string_view project_id,
                                              const std::vector<std::string>& paths) {
  std::vector<RagImportResult> out;
  out.reserve(paths.size());
  for (const auto& p : paths) {
    RagImportResult r;
    r.source_path = p;
    auto doc = import_one_document(db, engine, project_id, p);
    if (doc) r.document = std::move(*doc);
    else r.error = doc.error().text();
    out.push_back(std::move(r));
  }
  return out;
}

// Failures come at two levels: a missing directory or an error during the walk fails the whole
// call, while a file that cannot be imported only becomes an entry in the results. The directory
// itself may be a symlink, because is_directory follows it, unlike the links met inside.
Result<RagDirectoryImportResult> import_directory(Db& db, RagEngine& engine, std::string_view project_id,
                                                  std::string_view directory_path) {
  const fs::path dir{std::string(directory_path)};
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return Error("directorio no encontrado");
  auto found = collect_supported_documents(dir);
  if (!found) return found.error();
  RagDirectoryImportResult out;
  out.directory_path = std::string(directory_path);
  out.discovered_count = found->size();
  std::vector<std::string> texts;
  for (const auto& p : *found) texts.push_back(text::path_text(p));
  out.results = import_documents(db, engine, project_id, texts);
  // The conditional yields the counter itself, so each result raises exactly one of them and the
  // two add up to discovered_count: 5 files with 1 failure give 4 imported and 1 error.
  for (const auto& r : out.results) (r.document ? out.imported_count : out.error_count) += 1;
  return out;
}

// Reads the stored source path again, so later changes to the original of an imported file are not
// picked up. Unlike an import, it embeds even when the document is already indexed.
Result<RagDocument> reindex_document(Db& db, RagEngine& engine, std::string_view document_id) {
  auto doc = db.with_conn([&](sql::Connection& c) { return get_document(c, document_id); });
  if (!doc) return doc.error();
  return index_existing_document(db, engine, *doc);
}

// The rows go first: if that fails, the files are still there for the documents that need them.
// Once the rows are gone, a failed removal of the directory is only logged, and the call still
// succeeds.
Status delete_project_and_files(Db& db, RagEngine& engine, std::string_view project_id) {
  SONVALE_TRY(db.with_conn([&](sql::Connection& c) { return delete_project(c, project_id); }));
  engine.search_cache().drop(project_id);
  // Only an id that is one plain folder name may lead to a removal.
  if (auto dir = project_dir(project_id)) {
    std::error_code ec;
    fs::remove_all(*dir, ec);
    if (ec) std::cerr << "[rag] could not remove " << dir->string() << ": " << ec.message() << "\n";
  }
  return {};
}

// ---- the demo project ----

bool demo_is_spanish(std::string_view locale) { return locale.starts_with("es"); }

// Returns the paths in the order of the table. A failed write ends it and leaves the earlier files
// in `dir`, whose cleanup is up to the caller.
Result<std::vector<fs::path>> write_demo_wiki(const fs::path& dir, std::string_view locale) {
  SONVALE_TRY(fs_util::create_private_dirs(dir));
  std::vector<fs::path> out;
  const auto& files = demo_is_spanish(locale) ? kDemoSpanish : kDemoEnglish;
  for (const auto& f : files) {
    const fs::path p = dir / f.name;
    SONVALE_TRY(write_whole_file(p, f.content));
    out.push_back(p);
  }
  return out;
}

// Succeeds as soon as one demo file has been imported; the errors of the others are then not
// reported. If none gets in, the new project is deleted again.
Result<RagProject> create_demo_project(Db& db, RagEngine& engine, std::string_view locale) {
  const bool es = demo_is_spanish(locale);
  const std::string name = es ? "Wiki de prueba" : "Demo wiki";
  const std::string prompt =
      es ? "Wiki de ejemplo de Lumen CRM. Responde con precios y datos concretos de los documentos."
         : "Sample wiki for Lumen CRM. Answer with the exact prices and facts in the documents.";
  auto listed = db.with_conn([](sql::Connection& c) { return list_projects(c); });
  if (!listed) return listed.error();
  // A demo that already has documents is reused, while an empty project of the same name is passed
  // over and a new one is created. The name depends on the language, so an English and a Spanish
  // demo can exist side by side.
  for (auto& p : *listed)
    if (p.name == name && p.document_count > 0) return std::move(p);

  auto created = db.with_conn([&](sql::Connection& c) { return create_project(c, name, std::nullopt, prompt); });
  if (!created) return created.error();
  const std::string id = created->id;
  // With its copies: a demo that failed leaves nothing behind.
  auto drop_project = [&] { (void)delete_project_and_files(db, engine, id); };

  std::vector<std::string> errors;
  bool any = false;
  {
    // The random part gives each run a directory of its own, and the prefix is what
    // sweep_stale_demo_dirs searches for. The imports must finish inside this block, while the
    // files exist; afterwards each document relies on its own copy.
    fs_util::ScratchDir scratch(paths::temp_dir() / (std::string(kDemoDirPrefix) + uuid::v4()));
    auto written = write_demo_wiki(scratch.path(), locale);
    if (!written) {
      drop_project();
      return written.error();
    }
    for (const auto& p : *written) {
      auto doc = import_one_document(db, engine, id, text::path_text(p));
      if (doc) any = true;
      else errors.push_back(doc.error().text());
    }
  }
  if (!any) {
    drop_project();
    std::string joined;
    // Three failures give "e1; e2; e3", with no separator before the first.
    for (size_t i = 0; i < errors.size(); ++i) joined += (i ? "; " : "") + errors[i];
    return Error(joined);
  }
  // `created` was returned before the imports, so its document count is out of date. The project
  // is then picked by id, since an empty one with the same name may also be listed.
  auto again = db.with_conn([](sql::Connection& c) { return list_projects(c); });
  if (!again) return again.error();
  for (auto& p : *again)
    if (p.id == id) return std::move(p);
  return Error("demo wiki not found after import");
}

// Must use the same parent directory and prefix as create_demo_project, or leftover directories
// would not be found.
void sweep_stale_demo_dirs() { paths::sweep_scratch_dirs(paths::temp_dir(), kDemoDirPrefix); }

}  // namespace sonvale::rag
