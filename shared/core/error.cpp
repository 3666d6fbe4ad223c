#include "shared/core/error.h"

#include <optional>

namespace vexa {

struct Error::Impl {
  std::string message;
  const Sentinel* sentinel = nullptr;
  std::optional<Error> cause;
  std::error_code code;
  std::shared_ptr<const ErrorPayload> payload;
};

Error::Error(const Sentinel& sentinel)
    : impl_(std::make_shared<const Impl>(
          Impl{std::string(sentinel.text()), &sentinel, std::nullopt, {}, nullptr})) {}

Error Error::New(std::string message) {
  return Error(std::make_shared<const Impl>(Impl{std::move(message), nullptr, std::nullopt, {}, nullptr}));
}

Error Error::Wrap(Error cause, std::string message) {
  return Error(std::make_shared<const Impl>(Impl{std::move(message), nullptr, std::move(cause), {}, nullptr}));
}

Error Error::FromCode(std::error_code code, std::string message) {
  return Error(std::make_shared<const Impl>(Impl{std::move(message), nullptr, std::nullopt, code, nullptr}));
}

Error Error::WithPayload(std::shared_ptr<const ErrorPayload> payload, std::string message,
                         const Error* cause) {
  std::optional<Error> c;
  if (cause != nullptr) c = *cause;
  return Error(std::make_shared<const Impl>(Impl{std::move(message), nullptr, std::move(c), {}, std::move(payload)}));
}

const std::string& Error::message() const { return impl_->message; }

const Error* Error::cause() const { return impl_->cause ? &*impl_->cause : nullptr; }

std::error_code Error::code() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->impl_->code) return e->impl_->code;
  }
  return {};
}

bool Error::Is(const Sentinel& sentinel) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->impl_->sentinel == &sentinel) return true;
  }
  return false;
}

bool Error::Is(const Error& other) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->impl_ == other.impl_) return true;
    if (other.impl_->sentinel != nullptr && e->impl_->sentinel == other.impl_->sentinel) return true;
  }
  return false;
}

const ErrorPayload* Error::payload() const { return impl_->payload.get(); }

}  // namespace vexa
