#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "commands/reply.h"

namespace sonvale {
namespace {

struct WithMember {
  int n;
  Json to_json() const { return Json{{"n", n}}; }
};

struct WithFree {
  std::string s;
};
Json to_json(const WithFree& v) { return Json{{"s", v.s}}; }

std::string shown(const Result<Json>& r) { return r ? "ok " + r.value().dump() : "err " + r.error().value().dump(); }

TEST(Reply, ValuesBecomeJsonAndErrorsPassThrough) {
  using commands::reply;
  const std::pair<Result<Json>, const char*> cases[] = {
      {reply(Status()), "ok null"},
      {reply(Status(Error("disk full"))), R"(err "disk full")"},
      {reply(Result<WithMember>(WithMember{3})), R"(ok {"n":3})"},
      {reply(Result<WithFree>(WithFree{"x"})), R"(ok {"s":"x"})"},
      {reply(Result<std::string>(std::string("token"))), R"(ok "token")"},
      {reply(Result<std::vector<int>>(std::vector<int>{1, 2})), "ok [1,2]"},
      {reply(Result<std::vector<WithFree>>(std::vector<WithFree>{{"a"}, {"b"}})), R"(ok [{"s":"a"},{"s":"b"}])"},
      {reply(Result<std::optional<WithMember>>(std::optional<WithMember>(WithMember{1}))), R"(ok {"n":1})"},
      {reply(Result<std::optional<WithMember>>(std::nullopt)), "ok null"},
      {reply(Result<Json>(Json{{"a", 1}})), R"(ok {"a":1})"},
      {reply(Result<WithMember>(Error::object(Json{{"kind", "Unauthorized"}}))), R"(err {"kind":"Unauthorized"})"},
  };
  for (const auto& [r, expected] : cases) EXPECT_EQ(shown(r), expected);
}

}  // namespace
}  // namespace sonvale
