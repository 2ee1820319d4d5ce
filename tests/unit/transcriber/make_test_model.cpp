// Writes the random-weight test model: make_test_model PATH [SEED]
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "testkit.h"

// Exits with 2 for a wrong argument count and 1 when the write throws, with a message on stderr;
// without SEED the shape keeps its default seed.
int main(int argc, char **argv)
{
	if (argc < 2 || argc > 3) {
		(void)std::fprintf(stderr, "usage: %s PATH [SEED]\n", argv[0]);
		return 2;
	}
	qwtest::TinyModel shape;
	if (argc == 3)
		shape.seed = static_cast<std::uint32_t>(
			std::strtoul(argv[2], nullptr, 10));
	try {
		qwtest::write_tiny_model(argv[1], shape);
	} catch (const std::exception &e) {
		(void)std::fprintf(stderr, "%s\n", e.what());
		return 1;
	}
	return 0;
}
