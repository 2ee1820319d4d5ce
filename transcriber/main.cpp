// quorvanex-whisper: transcribes a 16 kHz mono WAV recording and reports
// progress, segments, tokens and errors as JSON lines on standard output.
// It runs only as the child of a live parent, which reads that output and
// the exit status.

#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "failure.h"
#include "options.h"
#include "output.h"
#include "process_setup.h"
#include "recognition.h"

int main(int argc, char **argv)
{
	std::ios::sync_with_stdio(false);
	std::ostream &out = std::cout;
	try {
		qw::establish_process_conditions();

		const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0),
						    argv + (argc > 0 ? argc
								     : 0));
		const qw::CommandLine cl = qw::parse_command_line(args);
		if (cl.query != qw::Query::none) {
			out << qw::query_reply(cl.query);
			out.flush();
			return 0;
		}

		// Nothing before this point may execute an AVX instruction.
		qw::require_cpu_features();
		qw::lower_priorities();
		qw::silence_library_logs();

		qw::run(cl.options, out);
		out.flush();
		return 0;
	} catch (const qw::Failure &f) {
		qw::write_error(out, f.code);
	} catch (const std::bad_alloc &) {
		qw::write_error(out, "out_of_memory");
	} catch (...) {
		qw::write_error(out, "helper_failed");
	}
	out.flush();
	return 1;
}
