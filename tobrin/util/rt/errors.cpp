#include "tobrin/util/rt/errors.hpp"

namespace tobrin::rt {

const Error& ErrCanceled() {
  static const Error e = Error::New(std::string(ctx_err_message(CtxErr::cancelled)));
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e = Error::New(std::string(ctx_err_message(CtxErr::deadline_exceeded)));
  return e;
}

Error ctx_error(CtxErr e) {
  switch (e) {
    case CtxErr::none: return {};
    case CtxErr::cancelled: return ErrCanceled();
    case CtxErr::deadline_exceeded: return ErrDeadlineExceeded();
  }
  return {};
}

}  // namespace tobrin::rt
