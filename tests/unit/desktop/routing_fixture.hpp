// The routing's configuration interposer in a temporary working directory
// (the default file names are relative) holding a microphone file
// "tx.wav", an existing output "exists.wav", a plain file "file", a
// symbolic link "link.wav" to tx.wav and a directory "adir"; the three
// environment variables are unset before and after each test.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "core.h"
#include "linux_audio.h"

namespace zt::test {

inline const std::string kText =
	"module g711.so\nmodule pulse.so\nnet_af ipv4\n";

class Routing : public ::testing::Test {
      protected:
	void SetUp() override
	{
		char tmpl[] = "/tmp/zt-routing-XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
		char cwd[4096];
		ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
		old_cwd = cwd;
		ASSERT_EQ(chdir(dir.c_str()), 0);
		std::ofstream("tx.wav") << "RIFF";
		std::ofstream("exists.wav") << "RIFF";
		std::ofstream("file") << "x";
		ASSERT_EQ(symlink("tx.wav", "link.wav"), 0);
		ASSERT_EQ(mkdir("adir", 0700), 0);
		unsetenv(ZT_AUDIO_ENV_MODULE);
		unsetenv(ZT_AUDIO_ENV_INPUT);
		unsetenv(ZT_AUDIO_ENV_OUTPUT);
	}

	void TearDown() override
	{
		conf_close();
		unsetenv(ZT_AUDIO_ENV_MODULE);
		unsetenv(ZT_AUDIO_ENV_INPUT);
		unsetenv(ZT_AUDIO_ENV_OUTPUT);
		ASSERT_EQ(chdir(old_cwd.c_str()), 0);
		ASSERT_EQ(std::system(("rm -rf " + dir).c_str()), 0);
	}

	static void env(const char *name, const std::optional<std::string> &v)
	{
		if (v)
			setenv(name, v->c_str(), 1);
		else
			unsetenv(name);
	}

	static int configure(const std::string &text)
	{
		return __wrap_conf_configure_buf(
			reinterpret_cast<const uint8_t *>(text.data()),
			text.size());
	}

	static std::string first_module()
	{
		pl v;
		if (!conf_cur() || conf_get(conf_cur(), "module", &v))
			return "";
		// the first module line after the rewritten one is g711
		return std::string(v.p, v.l);
	}

	std::string dir, old_cwd;
};

} // namespace zt::test
