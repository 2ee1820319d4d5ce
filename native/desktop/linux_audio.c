/*
 * Desktop audio routing on Linux.
 *
 * Configuration time: the environment chooses the audio module (the
 * PulseAudio driver, or WAV files for tests and diagnostics) and its
 * input and output; the configuration text's one "module pulse.so" line
 * is rewritten to that module before the library parses it, and the
 * library's audio devices are set afterwards.
 *
 * Run time: the application may select a PulseAudio source and sink; the
 * driver's stream connections are redirected to them.  devices_lock is
 * never held across a call into PulseAudio.
 */
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re.h>
#include <baresip.h>

#include "linux_audio.h"

enum {
	NAME_MAX_LEN = 128, /* module input and output names, with NUL */
	DEVICE_MAX_LEN = 512,
	CONF_MAX_SIZE = 65536,
	CONF_SLACK = 32,
};

static const char module_line[] = "module pulse.so\n";

static pthread_mutex_t devices_lock = PTHREAD_MUTEX_INITIALIZER;
static char selected_source[DEVICE_MAX_LEN];
static char selected_player[DEVICE_MAX_LEN];
static bool devices_selected;

/* The output name of the last aufile configuration and how many
 * configurations of this process have used it.  Only the worker
 * configures. */
static char file_output_base[NAME_MAX_LEN];
static unsigned file_output_runtime;

static const char *env_or(const char *name, const char *dflt)
{
	const char *v = getenv(name);

	return (v && *v) ? v : dflt;
}

/* "aufile", "pulse", or NULL for anything else. */
static const char *configured_module(void)
{
	const char *v = getenv(ZT_AUDIO_ENV_MODULE);

	if (!v || !*v || !strcmp(v, "pulse"))
		return "pulse";
	if (!strcmp(v, "aufile"))
		return "aufile";

	return NULL;
}

/* The microphone file must be a readable regular file of its own, not a
 * symbolic link to one. */
static int check_input_file(const char *path)
{
	struct stat st;

	if (lstat(path, &st) || !S_ISREG(st.st_mode))
		return EINVAL;

	if (access(path, R_OK))
		return EINVAL;

	return 0;
}

/* Each aufile configuration of a process writes a new file: the second
 * and later ones with the same output name get a ".runtime-N.wav"
 * suffix.  The file must not exist yet. */
static int file_output_name(char *name, size_t sz, const char *output,
			    unsigned *runtime)
{
	struct stat st;

	if (strlen(output) >= NAME_MAX_LEN)
		return ENAMETOOLONG;

	if (strcmp(output, file_output_base)) {
		*runtime = 1;
		if (strlen(output) >= sz)
			return ENAMETOOLONG;
		strcpy(name, output);
	}
	else {
		int n;

		if (file_output_runtime == UINT_MAX)
			return EOVERFLOW;
		*runtime = file_output_runtime + 1;

		n = snprintf(name, sz, "%s.runtime-%u.wav", output, *runtime);
		if (n < 0 || (size_t)n >= sz)
			return ENAMETOOLONG;
	}

	if (!lstat(name, &st) || errno != ENOENT)
		return EEXIST;

	return 0;
}

/* The one line "module pulse.so" at a line start becomes the chosen
 * module's line; none or more than one is refused. */
static int rewrite_module_line(uint8_t **outp, size_t *out_len,
			       const uint8_t *buf, size_t sz,
			       const char *module)
{
	const size_t ll = sizeof(module_line) - 1;
	char repl[64];
	size_t found = SIZE_MAX, count = 0, rl;
	uint8_t *out;
	int n;

	for (size_t i = 0; i + ll <= sz; i++) {
		if (i && buf[i - 1] != '\n')
			continue;
		if (memcmp(buf + i, module_line, ll))
			continue;
		found = i;
		++count;
	}

	if (count != 1)
		return EINVAL;

	n = snprintf(repl, sizeof(repl), "module %s.so\n", module);
	if (n < 0 || (size_t)n >= sizeof(repl))
		return EINVAL;
	rl = (size_t)n;

	if (rl > ll + CONF_SLACK)
		return EINVAL;

	out = malloc(sz + CONF_SLACK);
	if (!out)
		return ENOMEM;

	memcpy(out, buf, found);
	memcpy(out + found, repl, rl);
	memcpy(out + found + rl, buf + found + ll, sz - found - ll);

	*outp = out;
	*out_len = sz - ll + rl;

	return 0;
}

int __wrap_conf_configure_buf(const uint8_t *buf, size_t sz)
{
	char output_name[NAME_MAX_LEN];
	const char *module, *input, *output;
	struct config *cfg;
	unsigned runtime = 0;
	uint8_t *text = NULL;
	size_t text_len = 0;
	bool aufile;
	int err;

	module = configured_module();
	if (!module)
		return EINVAL;

	aufile = !strcmp(module, "aufile");

	if (aufile) {
		input = env_or(ZT_AUDIO_ENV_INPUT, "tx.wav");
		if (check_input_file(input))
			return EINVAL;

		err = file_output_name(output_name, sizeof(output_name),
				       env_or(ZT_AUDIO_ENV_OUTPUT, "rx.wav"),
				       &runtime);
		if (err)
			return err;
		output = output_name;
	}
	else {
		input = env_or(ZT_AUDIO_ENV_INPUT, "default");
		output = env_or(ZT_AUDIO_ENV_OUTPUT, "default");
	}

	if (strlen(input) >= NAME_MAX_LEN || strlen(output) >= NAME_MAX_LEN)
		return ENAMETOOLONG;

	if (!buf || sz < 1 || sz > CONF_MAX_SIZE)
		return EINVAL;

	err = rewrite_module_line(&text, &text_len, buf, sz, module);
	if (err)
		return err;

	err = __real_conf_configure_buf(text, text_len);
	free(text);
	if (err)
		return err;

	cfg = conf_config();
	if (cfg) {
		str_ncpy(cfg->audio.src_mod, module,
			 sizeof(cfg->audio.src_mod));
		str_ncpy(cfg->audio.play_mod, module,
			 sizeof(cfg->audio.play_mod));
		str_ncpy(cfg->audio.src_dev, input, sizeof(cfg->audio.src_dev));
		str_ncpy(cfg->audio.play_dev, output,
			 sizeof(cfg->audio.play_dev));
	}

	if (aufile) {
		const char *base = env_or(ZT_AUDIO_ENV_OUTPUT, "rx.wav");

		str_ncpy(file_output_base, base, sizeof(file_output_base));
		file_output_runtime = runtime;
	}

	return 0;
}

int zintaro_desktop_audio_devices(const char *source, const char *player)
{
	const char *module;

	if (!source || !player)
		return EINVAL;

	if (strlen(source) >= DEVICE_MAX_LEN ||
	    strlen(player) >= DEVICE_MAX_LEN)
		return EINVAL;

	module = configured_module();
	if (module && !strcmp(module, "aufile"))
		return ENOTSUP;

	pthread_mutex_lock(&devices_lock);
	strcpy(selected_source, source);
	strcpy(selected_player, player);
	devices_selected = true;
	pthread_mutex_unlock(&devices_lock);

	return 0;
}

/* The device a stream connects to: the selection once there is one (an
 * empty name is PulseAudio's default, NULL), else the caller's. */
static const char *route(char *copy, bool playback, const char *dev)
{
	bool selected;

	pthread_mutex_lock(&devices_lock);
	selected = devices_selected;
	if (selected)
		strcpy(copy, playback ? selected_player : selected_source);
	pthread_mutex_unlock(&devices_lock);

	if (!selected)
		return dev;

	return *copy ? copy : NULL;
}

int __wrap_pa_stream_connect_playback(pa_stream *s, const char *dev,
				      const pa_buffer_attr *attr,
				      pa_stream_flags_t flags,
				      const pa_cvolume *volume,
				      pa_stream *sync_stream)
{
	char copy[DEVICE_MAX_LEN];

	return __real_pa_stream_connect_playback(
		s, route(copy, true, dev), attr, flags, volume, sync_stream);
}

int __wrap_pa_stream_connect_record(pa_stream *s, const char *dev,
				    const pa_buffer_attr *attr,
				    pa_stream_flags_t flags)
{
	char copy[DEVICE_MAX_LEN];

	return __real_pa_stream_connect_record(s, route(copy, false, dev), attr,
					       flags);
}
