// The knowledge base's commands: projects and documents, imports, searches
// the demo project, linked folders and the refresh of imported documents.
#pragma once

namespace sonvale {
class Router;
}

namespace sonvale::commands {

void register_rag_commands(Router& router);

}  // namespace sonvale::commands
