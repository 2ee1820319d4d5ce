/*
 * Turns the argument list into either a query or a filled set of options, and words the replies to
 * the queries. A lone argument can only be a query; anything else is read as option and value
 * pairs on top of the defaults. Every rejection raises the same Failure, so the code alone does
 * not tell which argument was at fault.
 */
#include "options.h"

#include <whisper.h>

#include "failure.h"

namespace qw {
namespace {

[[noreturn]] void bad_arguments()
{
	throw Failure{"arguments"};
}

} // namespace

CommandLine parse_command_line(const std::vector<std::string> &args)
{
	CommandLine cl;
	if (args.size() == 1) {
		if (args[0] == "--conditions")
			cl.query = Query::conditions;
		else if (args[0] == "--version")
			cl.query = Query::version;
		else
			bad_arguments();
		return cl;
	}
	if (args.empty() || args.size() % 2 != 0)
		bad_arguments();

	Options &o = cl.options;
	// The even count checked above keeps args[i + 1] in range. A repeated option overwrites the
	// earlier value, so the last one wins.
	for (std::size_t i = 0; i < args.size(); i += 2) {
		const std::string &word = args[i];
		const std::string &value =
			args[i + 1]; // taken as is, even "--..."
		if (word == "--model")
			o.model = value;
		else if (word == "--vad-model")
			o.vad_model = value;
		else if (word == "--input")
			o.input = value;
		else if (word == "--language")
			o.language = value;
		else if (word == "--threads") {
			// Compared as text, so "02" or "+1" is refused.
			if (value == "1")
				o.threads = 1;
			else if (value == "2")
				o.threads = 2;
			else
				bad_arguments();
		}
		else {
			bad_arguments();
		}
	}
	// A missing option and one given an empty value look the same here.
	if (o.model.empty() || o.vad_model.empty() || o.input.empty())
		bad_arguments();
	if (o.language != "auto" && whisper_lang_id(o.language.c_str()) < 0)
		bad_arguments();
	return cl;
}

std::string query_reply(Query query)
{
	switch (query) {
	case Query::conditions:
		// Nothing is measured: both keys are always null.
		return "{\"ac\":null,\"idleMs\":null}\n";
	case Query::version:
		return std::string("quorvanex-whisper 1 whisper.cpp ") +
		       whisper_version() + "\n";
	case Query::none:
		break;
	}
	return {};
}

} // namespace qw
