/*
 * Runs one transcription from WAV samples to the closing output line. The model is loaded through
 * ModelReader, whose callbacks track how the file ends so that a truncated one is rejected.
 * Recognition then runs to completion, with progress lines written from a callback, and only
 * afterwards are the segments and tokens copied out of the context and written.
 */
#include "recognition.h"

#include <iostream>
#include <memory>
#include <vector>

#include "failure.h"
#include "output.h"
#include "wav_input.h"

namespace qw {
namespace {

// At a clean end of the model file whisper.cpp asks for the next tensor
// record's three 32-bit header fields, gets nothing, and then checks for end
// of file. Any other pattern of empty reads means the file was cut short.
constexpr int kEmptyReadsAtEnd = 3;
constexpr std::size_t kBytesAskedAtEnd = 3 * sizeof(std::int32_t);

// Thrown by the reader to stop a load; whisper.cpp turns an exception from
// its reader into a failed load (a null context).
struct ModelCutShort {};

// The callback gets no user data, so it finds its stream here; while this is null, progress is
// dropped.
std::ostream *g_progress_out = nullptr;

void progress(whisper_context *, whisper_state *, int percent, void *)
{
	if (g_progress_out != nullptr)
		write_progress(*g_progress_out, percent);
}

struct ContextFree {
	void operator()(whisper_context *ctx) const
	{
		whisper_free(ctx);
	}
};
using ContextPtr = std::unique_ptr<whisper_context, ContextFree>;

} // namespace

ModelReader::ModelReader(const std::string &path) : in_(path, std::ios::binary)
{
	if (!in_.is_open())
		throw Failure{"model_unreadable"};
}

whisper_model_loader ModelReader::loader()
{
	whisper_model_loader l{};
	// The callbacks get this address back, so the reader must stay alive and in place while the
	// loader is in use.
	l.context = this;
	l.read = &ModelReader::model_read;
	l.eof = &ModelReader::model_eof;
	l.close = &ModelReader::model_close;
	return l;
}

std::size_t ModelReader::model_read(void *ctx, void *output, std::size_t size)
{
	auto *self = static_cast<ModelReader *>(ctx);
	const auto fail = [self]() -> std::size_t {
		self->failed_ = true;
		throw ModelCutShort{};
	};
	// A read after the end was reported means the caller still expects data, so it fails like a
	// cut file.
	if (self->failed_ || self->eof_reported_)
		return fail();
	// Empty requests must not count towards the reads at the end of the file.
	if (size == 0)
		return 0;

	self->in_.read(static_cast<char *>(output),
		       static_cast<std::streamsize>(size));
	const auto got = static_cast<std::size_t>(self->in_.gcount());
	if (got == size)
		return got;
	// A partial read, such as 100 bytes of 4096, means the file ended inside a field.
	if (self->in_.bad() || got != 0)
		return fail();

	// Nothing left: fine only as the start of the record that never comes.
	++self->reads_at_end_;
	self->bytes_asked_at_end_ += size;
	// Three 4-byte requests reach exactly 3 reads and 12 bytes and pass. A fourth is refused, and
	// so is a single 4096-byte request, which exceeds 12 bytes at once.
	if (self->reads_at_end_ > kEmptyReadsAtEnd ||
	    self->bytes_asked_at_end_ > kBytesAskedAtEnd) {
		return fail();
	}
	return 0;
}

bool ModelReader::model_eof(void *ctx)
{
	auto *self = static_cast<ModelReader *>(ctx);
	const bool at_end = self->in_.eof();
	if (at_end) {
		self->eof_reported_ = true;
		// Too few empty reads show up only here. The failure is recorded rather than thrown, so
		// the load may still succeed and the caller has to check failed().
		if (self->reads_at_end_ != kEmptyReadsAtEnd ||
		    self->bytes_asked_at_end_ != kBytesAskedAtEnd) {
			self->failed_ = true;
		}
	}
	return at_end;
}

void ModelReader::model_close(void *ctx)
{
	auto *self = static_cast<ModelReader *>(ctx);
	// std::ifstream::close sets the fail state itself when closing fails.
	if (self->in_.is_open())
		self->in_.close();
}

whisper_context_params context_params()
{
	whisper_context_params p = whisper_context_default_params();
	p.use_gpu = false;
	p.flash_attn = true;
	return p;
}

whisper_full_params recognition_params(const Options &options)
{
	whisper_full_params p =
		whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
	p.n_threads = options.threads;
	p.no_context = true;
	p.print_special = false;
	p.print_progress = false;
	p.print_realtime = false;
	p.print_timestamps = false;
	p.token_timestamps = true;
	p.language = options.language.c_str();
	p.suppress_nst = true;
	// Decoding starts at temperature 0 with the beam; whisper.cpp retries a poor result in steps
	// of 0.2 up to 1.0, sampling best_of candidates instead.
	p.temperature = 0.0f;
	p.temperature_inc = 0.2f;
	p.greedy.best_of = 5;
	p.beam_search.beam_size = 5;
	p.progress_callback = progress;
	p.progress_callback_user_data = nullptr;
	p.vad = true;
	p.vad_model_path = options.vad_model.c_str();
	p.vad_params.threshold = 0.35f;
	p.vad_params.min_speech_duration_ms = 250;
	p.vad_params.min_silence_duration_ms = 500;
	p.vad_params.speech_pad_ms = 400;
	return p;
}

void run(const Options &options, std::ostream &out)
{
	const std::vector<float> samples = audio(options.input);
	// Without samples the model is never opened, so a bad model path goes unreported, and no
	// progress line is written.
	if (samples.empty()) {
		write_empty_done(out);
		return;
	}
	// 16 samples make one millisecond; a remainder is dropped, so 16007 samples count as 1000 ms.
	const std::int64_t audio_ms =
		static_cast<std::int64_t>(samples.size() / 16);

	g_progress_out = &out;
	write_progress(out, 0);

	ModelReader reader(options.model);
	whisper_model_loader loader = reader.loader();
	ContextPtr ctx(whisper_init_with_params(&loader, context_params()));
	// A non-null context is not enough, because model_eof can record a cut file without stopping
	// the load.
	if (!ctx || reader.failed())
		throw Failure{"model_load_failed"};

	const whisper_full_params params = recognition_params(options);
	// The cast to int fits: the limit of 460800000 data bytes allows at most 230400000 samples.
	if (whisper_full(ctx.get(), params, samples.data(),
			 static_cast<int>(samples.size())) != 0) {
		throw Failure{"transcription_failed"};
	}

	const whisper_token eot = whisper_token_eot(ctx.get());
	const int n_segments = whisper_full_n_segments(ctx.get());
	for (int i = 0; i < n_segments; ++i) {
		SegmentResult seg;
		seg.t0 = whisper_full_get_segment_t0(ctx.get(), i);
		seg.t1 = whisper_full_get_segment_t1(ctx.get(), i);
		if (const char *text =
			    whisper_full_get_segment_text(ctx.get(), i))
			seg.text = text;
		const int n_tokens = whisper_full_n_tokens(ctx.get(), i);
		seg.tokens.reserve(
			static_cast<std::size_t>(n_tokens > 0 ? n_tokens : 0));
		for (int j = 0; j < n_tokens; ++j) {
			const whisper_token_data data =
				whisper_full_get_token_data(ctx.get(), i, j);
			TokenResult t;
			t.id = data.id;
			t.p = data.p;
			t.own_t0 = data.t0;
			t.own_t1 = data.t1;
			// Special tokens keep empty text and zero mapped times; write_segment skips them by
			// id.
			if (data.id < eot) {
				if (const char *text =
					    whisper_full_get_token_text(
						    ctx.get(), i, j))
					t.text = text;
				t.t0 = whisper_full_get_token_t0(ctx.get(), i,
								 j);
				t.t1 = whisper_full_get_token_t1(ctx.get(), i,
								 j);
			}
			seg.tokens.push_back(std::move(t));
		}
		write_segment(out, seg, eot, audio_ms);
	}

	// Takes the language from the finished run, so with "auto" the detected one is reported.
	write_done(out, whisper_lang_str(whisper_full_lang_id(ctx.get())));
	g_progress_out = nullptr;
}

} // namespace qw
