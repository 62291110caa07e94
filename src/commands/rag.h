// The knowledge base's commands: projects and documents, imports, searches
// and the demo project.
#pragma once

namespace sonvale {
class Router;
}

namespace sonvale::commands {

void register_rag_commands(Router& router);

}  // namespace sonvale::commands
