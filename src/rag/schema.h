// The knowledge base's part of the library database.
#pragma once

#include "core/result.h"
#include "library/db.h"

namespace sonvale::rag {

// Creates the knowledge-base tables and indexes when missing and adds the
// columns that later versions introduced to `rag_documents`. Runs inside
// `Db::open` under the database lock; safe to repeat. The error is SQLite's
// text of the first statement that failed.
Status ensure_schema(sql::Connection& c);

}  // namespace sonvale::rag
