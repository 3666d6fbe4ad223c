#include "shared/http/client.h"

#include <utility>

#include "shared/http/pool.h"

namespace vexa::http {

Client::Client(std::chrono::milliseconds timeout) : Client(timeout, Pool::Process()) {}

Client::Client(std::chrono::milliseconds timeout, std::shared_ptr<Pool> pool)
    : timeout_(timeout), pool_(std::move(pool)) {}

Client::~Client() = default;

Result<Response> Client::Do(const Context& ctx, const Request& request) {
  return pool_->run(ctx, request, timeout_);
}

}  // namespace vexa::http
