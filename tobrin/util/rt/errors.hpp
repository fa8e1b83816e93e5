// The library error values of an ended context, one value each, so that a
// caller can match them through any wrapping with tobrin::Is.
#pragma once

#include "tobrin/util/errors/errors.h"
#include "tobrin/util/rt/context.hpp"

namespace tobrin::rt {

const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

// The value for e; nil for CtxErr::none.
Error ctx_error(CtxErr e);
inline Error ctx_error(const Context& ctx) { return ctx_error(ctx.err()); }

}  // namespace tobrin::rt
