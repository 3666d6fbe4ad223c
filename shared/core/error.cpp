#include "shared/core/error.h"

#include <optional>

namespace vexa {

struct Error::Impl {
  std::string Message;
  const Sentinel* Identity = nullptr;
  std::optional<Error> Cause;
  std::error_code Code;
  std::shared_ptr<const ErrorPayload> Payload;
};

Error::Error(const Sentinel& sentinel)
    : impl_(std::make_shared<const Impl>(
          Impl{std::string(sentinel.Text()), &sentinel, std::nullopt, {}, nullptr})) {}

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

const std::string& Error::Message() const { return impl_->Message; }

const Error* Error::Cause() const { return impl_->Cause ? &*impl_->Cause : nullptr; }

std::error_code Error::Code() const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->impl_->Code) return e->impl_->Code;
  }
  return {};
}

bool Error::Is(const Sentinel& sentinel) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->impl_->Identity == &sentinel) return true;
  }
  return false;
}

bool Error::Is(const Error& other) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->impl_ == other.impl_) return true;
    if (other.impl_->Identity != nullptr && e->impl_->Identity == other.impl_->Identity) return true;
  }
  return false;
}

const ErrorPayload* Error::payload() const { return impl_->Payload.get(); }

}  // namespace vexa
