#pragma once

namespace qw {

// The helper's one exception type. `code` points at a string literal: the
// error code that ends up in the error line. Thrown by value, caught in main.
struct Failure {
	const char *code;
};

} // namespace qw
