// The knowledge base's part of the library database.
#pragma once

#include "core/result.h"
#include "library/db.h"

namespace sonvale::rag {

// Creates the knowledge-base tables and indexes when missing and adds the
// columns that later versions introduced to `rag_documents`, on a connection
// whose lock the caller holds; safe to repeat. The error is SQLite's text of
// the first statement that failed.
Status ensure_schema(sql::Connection& c);
// The knowledge base's start-up step on the library database, run right
// after `Db::open` and before anything reads or writes a knowledge table:
// the same under the database lock ("db poisoned" when that is poisoned).
Status ensure_schema(Db& db);

}  // namespace sonvale::rag
