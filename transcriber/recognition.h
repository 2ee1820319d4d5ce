#pragma once

#include <cstddef>
#include <fstream>
#include <ostream>
#include <string>

#include <whisper.h>

#include "options.h"

namespace qw {

// Feeds a model file to whisper.cpp through its reader callbacks.
// whisper.cpp does not notice a reader that delivers fewer bytes than asked
// for, so this reader refuses to let a cut-off file pass as a model: a read
// that ends inside a field aborts the load, and end of file is accepted only
// where a tensor record would begin.
class ModelReader {
      public:
	// Raises "model_unreadable" when the file cannot be opened.
	explicit ModelReader(const std::string &path);
	ModelReader(const ModelReader &) = delete;
	ModelReader &operator=(const ModelReader &) = delete;

	whisper_model_loader loader();
	// True when the file was cut short or a read failed.
	bool failed() const
	{
		return failed_;
	}

      private:
	static std::size_t model_read(void *ctx, void *output,
				      std::size_t size);
	static bool model_eof(void *ctx);
	static void model_close(void *ctx);

	std::ifstream in_;
	bool failed_ = false;
	bool eof_reported_ = false;
	int reads_at_end_ = 0;
	std::size_t bytes_asked_at_end_ = 0;
};

// Context parameters of every load: CPU only, flash attention on.
whisper_context_params context_params();

// Recognition parameters: beam search with voice-activity detection.
// `options` must outlive the returned value (it points into its strings).
whisper_full_params recognition_params(const Options &options);

// The whole run after the process checks: read the WAV file, load the model,
// recognise, write every output line. Raises Failure on every error.
void run(const Options &options, std::ostream &out);

} // namespace qw
