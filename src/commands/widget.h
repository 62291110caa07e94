#pragma once

namespace sonvale {
class Router;
namespace commands {
// Showing, hiding and toggling the widget window from a page.
void register_widget_commands(Router& router);
}  // namespace commands
}  // namespace sonvale
