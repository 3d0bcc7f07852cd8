#pragma once
// Unit-test fixtures over files of their own: a temporary directory, and a store (working copy
// and image) below one, so no test touches the machine's store.
#include "platform/store.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

// A directory of the caller's own, removed with the object.
struct temp_dir {
	std::string path;
	explicit temp_dir(std::string pattern) : path(mkdtemp(pattern.data())) {}
	~temp_dir() { std::filesystem::remove_all(path); }
};

// Every test of a fixture derived from this gets a fresh working copy and image.
class temp_store_test : public ::testing::Test
{
      protected:
	std::string root;
	// The store the process had before (store_guard.cpp's): back in place after the test.
	std::string outer_dir, outer_image;

	void SetUp() override
	{
		std::string pattern = std::filesystem::temp_directory_path() / "store.XXXXXX";
		ASSERT_NE(mkdtemp(pattern.data()), nullptr);
		root = pattern;
		const char *d = getenv("NVRAM_DIR"), *i = getenv("NVRAM_IMAGE");
		outer_dir = d ? d : "";
		outer_image = i ? i : "";
		setenv("NVRAM_DIR", dir().c_str(), 1);
		setenv("NVRAM_IMAGE", image().c_str(), 1);
		nvram_close();
	}

	void TearDown() override
	{
		nvram_close();
		std::filesystem::remove_all(root);
		for (auto [name, value] :
		     {std::pair{"NVRAM_DIR", &outer_dir}, {"NVRAM_IMAGE", &outer_image}})
			value->empty() ? unsetenv(name) : setenv(name, value->c_str(), 1);
	}

	std::string dir() const { return root + "/nvram"; }
	std::string image() const { return root + "/etc/nvram/nvram.image"; }
};
