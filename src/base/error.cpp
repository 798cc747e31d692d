#include "base/error.h"

namespace base {

Error::Error(std::string text, ErrorKind kind) {
  auto impl = std::make_shared<Impl>();
  impl->text = std::move(text);
  impl->kind = kind;
  impl_ = std::move(impl);
}

Error::Error(const ErrorId& id) {
  auto impl = std::make_shared<Impl>();
  impl->text = std::string(id.text);
  impl->kind = id.kind;
  impl->id = &id;
  impl_ = std::move(impl);
}

bool Error::Is(const ErrorId& id) const {
  if (impl_->id == &id) return true;
  for (const Error& c : impl_->causes) {
    if (c.Is(id)) return true;
  }
  return false;
}

bool Error::Is(ErrorKind kind) const {
  if (impl_->kind == kind) return true;
  for (const Error& c : impl_->causes) {
    if (c.Is(kind)) return true;
  }
  return false;
}

const ErrorDetail* Error::findDetail(bool (*match)(const ErrorDetail*)) const {
  if (impl_->detail && match(impl_->detail.get())) return impl_->detail.get();
  for (const Error& c : impl_->causes) {
    if (const ErrorDetail* d = c.findDetail(match)) return d;
  }
  return nullptr;
}

Error Error::WithKind(ErrorKind kind) const {
  auto impl = std::make_shared<Impl>(*impl_);
  impl->kind = kind;
  return Error(std::shared_ptr<const Impl>(std::move(impl)));
}

Error Error::WithStatus(int status) const {
  auto impl = std::make_shared<Impl>(*impl_);
  impl->status = status;
  impl->kind = ErrorKind::kStatus;
  return Error(std::shared_ptr<const Impl>(std::move(impl)));
}

Error Error::WithDetail(std::shared_ptr<const ErrorDetail> detail) const {
  auto impl = std::make_shared<Impl>(*impl_);
  impl->detail = std::move(detail);
  return Error(std::shared_ptr<const Impl>(std::move(impl)));
}

Error Wrap(Error cause, std::string text) {
  auto impl = std::make_shared<Error::Impl>();
  impl->text = std::move(text);
  impl->kind = cause.Kind();
  impl->status = cause.Status();
  impl->causes.push_back(std::move(cause));
  return Error(std::shared_ptr<const Error::Impl>(std::move(impl)));
}

Error Join(std::vector<Error> errors) {
  if (errors.size() == 1) return std::move(errors.front());
  auto impl = std::make_shared<Error::Impl>();
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) impl->text += '\n';
    impl->text += errors[i].Text();
  }
  impl->causes = std::move(errors);
  return Error(std::shared_ptr<const Error::Impl>(std::move(impl)));
}

}  // namespace base
