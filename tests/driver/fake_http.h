// An HTTP client that answers from a table, for the download logic.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "driver/driver.h"

namespace tv::driver::test {

struct FakeAnswer {
  std::optional<Error> sendError{};  // the request fails before any answer
  int status = 200;
  Bytes body{};
  std::optional<Error> bodyError{};  // reading the body fails
  std::function<void()> onGet{};     // runs when the request is made
};

class FakeHttpClient final : public HttpClient {
 public:
  std::map<std::string, FakeAnswer> answers;  // by URL; others are refused
  std::vector<std::string> requested;
  std::vector<std::size_t> bodyLimits;
  int openResponses = 0;

  Result<std::unique_ptr<HttpResponse>> get(const Context& ctx, const std::string& url) override {
    requested.push_back(url);
    auto it = answers.find(url);
    if (it == answers.end()) return Error("connection refused");
    const FakeAnswer& a = it->second;
    if (a.onGet) a.onGet();
    if (a.sendError) return *a.sendError;
    return std::unique_ptr<HttpResponse>(std::make_unique<Response>(*this, a));
  }

 private:
  class Response final : public HttpResponse {
   public:
    Response(FakeHttpClient& c, const FakeAnswer& a) : c_(c), a_(a) { ++c_.openResponses; }
    ~Response() override { --c_.openResponses; }
    int status() const override { return a_.status; }
    Result<Bytes> readBody(std::size_t limit) override {
      c_.bodyLimits.push_back(limit);
      if (a_.bodyError) return *a_.bodyError;
      return Bytes(a_.body.begin(), a_.body.begin() + static_cast<std::ptrdiff_t>(std::min(limit, a_.body.size())));
    }

   private:
    FakeHttpClient& c_;
    const FakeAnswer& a_;
  };
};

}  // namespace tv::driver::test
