/*
 * Assembles test inputs as byte strings in memory and puts them on disk. The little-endian helpers
 * are the base: format bodies, chunks, RIFF containers and PCM data are strings built from them,
 * while ModelWriter streams the same encodings to a file and counts the bytes. write_tiny_model
 * drives one ModelWriter strictly in file order (header, filters, vocabulary, tensors), as nothing
 * seeks back to patch earlier bytes. Words and weights draw on one generator seeded from the
 * shape, so changing how many draws the vocabulary takes also changes the weights after it.
 */
#include "testkit.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace qwtest {

std::string le16(std::uint16_t v)
{
	return std::string{static_cast<char>(v & 0xFF),
			   static_cast<char>(v >> 8)};
}

std::string le32(std::uint32_t v)
{
	std::string s(4, '\0');
	for (int i = 0; i < 4; ++i)
		s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
	return s;
}

std::string fmt_body(const Format &f, std::string_view extra)
{
	std::string b = le16(f.tag) + le16(f.channels) + le32(f.rate) +
			le32(f.byte_rate) + le16(f.align) + le16(f.bits);
	b += extra;
	return b;
}

// The size is written as given and compared with nothing, so a test can declare more bytes than it
// supplies.
std::string chunk_header(std::string_view id, std::uint32_t declared_size)
{
	return std::string(id) + le32(declared_size);
}

std::string chunk(std::string_view id, std::string_view body)
{
	std::string c =
		chunk_header(id, static_cast<std::uint32_t>(body.size()));
	c += body;
	// The pad byte is not part of the declared size: a 3-byte body declares 3 but takes 8 + 3 + 1
	// = 12 bytes.
	if (body.size() % 2 != 0)
		c += '\0';
	return c;
}

std::string riff(std::string_view chunks, std::uint32_t declared_size)
{
	return "RIFF" + le32(declared_size) + "WAVE" + std::string(chunks);
}

std::string riff(std::string_view chunks)
{
	// The 4 counts the "WAVE" tag, which lies inside the declared size; the 8 bytes of "RIFF" and
	// the size field itself do not count.
	return riff(chunks, static_cast<std::uint32_t>(4 + chunks.size()));
}

std::string pcm_bytes(const std::vector<std::int16_t> &samples)
{
	std::string b;
	b.reserve(samples.size() * 2);
	for (const std::int16_t s : samples)
		b += le16(static_cast<std::uint16_t>(s));
	return b;
}

std::string wav(const std::vector<std::int16_t> &samples)
{
	return riff(chunk("fmt ", fmt_body()) +
		    chunk("data", pcm_bytes(samples)));
}

void write_file(const std::string &path, std::string_view bytes)
{
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
	// A failed open leaves the stream in a failed state too, so it is reported here and needs no
	// check of its own.
	if (!out)
		throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	if (!in)
		throw std::runtime_error("cannot read " + path);
	return std::string(std::istreambuf_iterator<char>(in), {});
}

namespace {

constexpr std::int32_t kVocab = 51865;
constexpr std::int32_t kTextVocab = 50257;
constexpr std::int32_t kAudioCtx = 1500;
constexpr std::int32_t kTextCtx = 448;
constexpr std::int32_t kMels = 80;
constexpr std::int32_t kFftBins = 201;

std::uint16_t to_half(float f)
{
	std::uint32_t x;
	std::memcpy(&x, &f, 4);
	const std::uint32_t sign = (x >> 16) & 0x8000;
	// Moves the exponent from the float bias of 127 to the half bias of 15. For 1.0f the field is
	// 127, so exp is 15 and the result is 0x3C00.
	const int exp = static_cast<int>((x >> 23) & 0xFF) - 127 + 15;
	std::uint32_t mant = x & 0x7FFFFF;
	if (exp <= 0)
		return static_cast<std::uint16_t>(
			sign); // tiny values flush to zero
	// Magnitudes from 65536 up have no half exponent and become signed infinity; a NaN ends here
	// as well and loses its payload.
	if (exp >= 31)
		return static_cast<std::uint16_t>(sign | 0x7C00);
	std::uint32_t h = sign | (static_cast<std::uint32_t>(exp) << 10) |
			  (mant >> 13);
	// 0x1000 is the highest of the 13 dropped bits. A carry out of a full mantissa runs into the
	// exponent, which is the right next value: 0x3BFF + 1 gives 0x3C00.
	if (mant & 0x1000)
		++h; // round half up on the dropped bits
	return static_cast<std::uint16_t>(h);
}

class ModelWriter {
      public:
	ModelWriter(const std::string &path, const TinyModel &shape)
	    : out_(path, std::ios::binary | std::ios::trunc), rng_(shape.seed),
	      normal_(0.0f, shape.weight_sd)
	{
		if (!out_)
			throw std::runtime_error("cannot write " + path);
	}

	void i32(std::int32_t v)
	{
		raw(le32(static_cast<std::uint32_t>(v)));
	}
	void f32(float v)
	{
		std::uint32_t u;
		std::memcpy(&u, &v, 4);
		raw(le32(u));
	}
	void raw(std::string_view b)
	{
		out_.write(b.data(), static_cast<std::streamsize>(b.size()));
		// Offsets come from this count, so output must go through raw() to keep the layout right.
		written_ += b.size();
	}
	std::size_t written() const
	{
		return written_;
	}

	enum class Fill {
		random,
		ones,
		zeros
	};

	// Sizes innermost first; f16 for weight matrices, f32 otherwise.
	void tensor(const std::string &name,
		    const std::vector<std::int32_t> &ne, bool f16, Fill fill)
	{
		// Taken before the record's own header, so the offset points at the dimension count and
		// not at the name or the data.
		last_tensor_ = written_;
		i32(static_cast<std::int32_t>(ne.size()));
		i32(static_cast<std::int32_t>(name.size()));
		i32(f16 ? 1 : 0);
		std::size_t count = 1;
		for (const std::int32_t n : ne) {
			i32(n);
			count *= static_cast<std::size_t>(n);
		}
		raw(name);
		std::string data;
		data.reserve(count * (f16 ? 2 : 4));
		// Only a random fill draws from the generator; tensors of ones and zeros leave its
		// sequence untouched.
		for (std::size_t i = 0; i < count; ++i) {
			const float v = fill == Fill::random ? normal_(rng_)
					: fill == Fill::ones ? 1.0f
							     : 0.0f;
			if (f16) {
				data += le16(to_half(v));
			}
			else {
				std::uint32_t u;
				std::memcpy(&u, &v, 4);
				data += le32(u);
			}
		}
		raw(data);
	}

	std::mt19937 &rng()
	{
		return rng_;
	}
	std::size_t last_tensor() const
	{
		return last_tensor_;
	}
	void finish()
	{
		// Closing flushes what is still buffered. A stream error stays set once raised, so this
		// single check also catches earlier failed writes.
		out_.close();
		if (!out_)
			throw std::runtime_error("model write failed");
	}

      private:
	std::ofstream out_;
	std::mt19937 rng_;
	// The standard fixes the output of mt19937 but not how distributions use it, so a seed repeats
	// the same file only with the same standard library.
	std::normal_distribution<float> normal_;
	std::size_t written_ = 0;
	std::size_t last_tensor_ = 0;
};

// Writes 15 tensors, or 24 with cross attention. The mlp pair widens to four times the state and
// comes back: with s = 64 that is 64 to 256 to 64. The key projection has no bias tensor.
void block(ModelWriter &w, const std::string &prefix, int s, bool cross)
{
	using F = ModelWriter::Fill;
	auto attention = [&](const std::string &p) {
		w.tensor(p + "_ln.weight", {s}, false, F::ones);
		w.tensor(p + "_ln.bias", {s}, false, F::zeros);
		w.tensor(p + ".query.weight", {s, s}, true, F::random);
		w.tensor(p + ".query.bias", {s}, false, F::zeros);
		w.tensor(p + ".key.weight", {s, s}, true, F::random);
		w.tensor(p + ".value.weight", {s, s}, true, F::random);
		w.tensor(p + ".value.bias", {s}, false, F::zeros);
		w.tensor(p + ".out.weight", {s, s}, true, F::random);
		w.tensor(p + ".out.bias", {s}, false, F::zeros);
	};
	attention(prefix + "attn");
	if (cross)
		attention(prefix + "cross_attn");
	w.tensor(prefix + "mlp_ln.weight", {s}, false, F::ones);
	w.tensor(prefix + "mlp_ln.bias", {s}, false, F::zeros);
	w.tensor(prefix + "mlp.0.weight", {s, 4 * s}, true, F::random);
	w.tensor(prefix + "mlp.0.bias", {4 * s}, false, F::zeros);
	w.tensor(prefix + "mlp.2.weight", {4 * s, s}, true, F::random);
	w.tensor(prefix + "mlp.2.bias", {s}, false, F::zeros);
}

} // namespace

ModelLayout write_tiny_model(const std::string &path, const TinyModel &shape)
{
	using F = ModelWriter::Fill;
	const int s = shape.n_state;
	ModelWriter w(path, shape);

	w.i32(0x67676d6c);
	for (const std::int32_t v :
	     {kVocab, kAudioCtx, s, shape.n_head, shape.n_layer, kTextCtx, s,
	      shape.n_head, shape.n_layer, kMels, 1}) {
		w.i32(v);
	}

	// Overlapping triangles across the spectrum, like a (coarse) mel bank.
	w.i32(kMels);
	w.i32(kFftBins);
	for (int m = 0; m < kMels; ++m) {
		// Converting m first keeps the division in floating point. Centres run from 1.0 to about
		// 197.5 in steps of 199 / 80, roughly 2.49, which is less than the half-width of 3, so
		// neighbours overlap.
		const float centre = 1.0f + static_cast<float>(m) *
						    (kFftBins - 2) / kMels;
		for (int b = 0; b < kFftBins; ++b) {
			const float d =
				std::fabs(static_cast<float>(b) - centre);
			w.f32(d < 3.0f ? (3.0f - d) / 3.0f : 0.0f);
		}
	}

	// Smaller than the kVocab written in the header, so the last 1608 ids have no text here,
	// although the token embedding has a row for them.
	w.i32(kTextVocab);
	std::uniform_int_distribution<int> len(1, 7);
	std::uniform_int_distribution<int> letter('a', 'z');
	for (std::int32_t id = 0; id < kTextVocab; ++id) {
		std::string text;
		if (id < 256) {
			text = std::string(
				1, static_cast<char>(
					   id == 0 ? '!'
						   : id)); // never a NUL byte
		}
		else {
			if (id % 2 == 0)
				text += ' ';
			const int n = len(w.rng());
			for (int k = 0; k < n; ++k)
				text += static_cast<char>(letter(w.rng()));
			// Appended after the random draws, so for one seed the flag changes neither the
			// letters nor the weights that follow.
			if (shape.ill_formed_words)
				text += '\xC5';
		}
		w.i32(static_cast<std::int32_t>(text.size()));
		w.raw(text);
	}

	ModelLayout layout;
	layout.first_tensor = w.written();
	w.tensor("encoder.positional_embedding", {s, kAudioCtx}, false,
		 F::random);
	w.tensor("encoder.conv1.weight", {3, kMels, s}, true, F::random);
	w.tensor("encoder.conv1.bias", {1, s}, false, F::zeros);
	w.tensor("encoder.conv2.weight", {3, s, s}, true, F::random);
	w.tensor("encoder.conv2.bias", {1, s}, false, F::zeros);
	w.tensor("encoder.ln_post.weight", {s}, false, F::ones);
	w.tensor("encoder.ln_post.bias", {s}, false, F::zeros);
	for (int l = 0; l < shape.n_layer; ++l)
		block(w, "encoder.blocks." + std::to_string(l) + ".", s, false);

	w.tensor("decoder.positional_embedding", {s, kTextCtx}, false,
		 F::random);
	w.tensor("decoder.token_embedding.weight", {s, kVocab}, true,
		 F::random);
	w.tensor("decoder.ln.weight", {s}, false, F::ones);
	w.tensor("decoder.ln.bias", {s}, false, F::zeros);
	for (int l = 0; l < shape.n_layer; ++l)
		block(w, "decoder.blocks." + std::to_string(l) + ".", s, true);
	// Read only after the final decoder block, because each tensor() call overwrites the offset.
	layout.last_tensor = w.last_tensor();
	layout.size = w.written();
	w.finish();
	return layout;
}

} // namespace qwtest
