#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qw {

struct Options {
	std::string model;
	std::string vad_model;
	std::string input;
	std::string language = "pl";
	std::int32_t threads = 2;
};

enum class Query {
	none,
	conditions,
	version
};

struct CommandLine {
	Query query = Query::none;
	Options options;
};

// Parses the arguments after the program name. A single argument must be
// one of the two queries; otherwise the arguments are option/value pairs.
// Raises Failure "arguments" for anything else.
CommandLine parse_command_line(const std::vector<std::string> &args);

// The one line a query answers with, line end included.
std::string query_reply(Query query);

} // namespace qw
