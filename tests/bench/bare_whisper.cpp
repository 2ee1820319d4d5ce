// Reference for the helper's benchmark: the same input, model and
// parameters, one whisper_full call, no output lines.
// usage: bare_whisper MODEL VAD_MODEL INPUT THREADS LANGUAGE
#include <cstdio>
#include <string>

#include <whisper.h>

#include "options.h"
#include "process_setup.h"
#include "recognition.h"
#include "wav_input.h"

int main(int argc, char **argv)
{
	if (argc != 6) {
		(void)std::fprintf(
			stderr,
			"usage: %s MODEL VAD_MODEL INPUT THREADS LANGUAGE\n",
			argv[0]);
		return 2;
	}
	qw::Options o;
	o.model = argv[1];
	o.vad_model = argv[2];
	o.input = argv[3];
	o.threads = std::stoi(argv[4]);
	o.language = argv[5];
	qw::silence_library_logs();

	const std::vector<float> samples = qw::audio(o.input);
	whisper_context *ctx = whisper_init_from_file_with_params(
		o.model.c_str(), qw::context_params());
	if (ctx == nullptr)
		return 1;
	whisper_full_params p = qw::recognition_params(o);
	p.progress_callback = nullptr;
	const int rc = whisper_full(ctx, p, samples.data(),
				    static_cast<int>(samples.size()));
	std::printf("rc=%d segments=%d\n", rc, whisper_full_n_segments(ctx));
	whisper_free(ctx);
	return rc == 0 ? 0 : 1;
}
