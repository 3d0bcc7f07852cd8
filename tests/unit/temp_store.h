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

	void SetUp() override
	{
		std::string pattern = std::filesystem::temp_directory_path() / "store.XXXXXX";
		ASSERT_NE(mkdtemp(pattern.data()), nullptr);
		root = pattern;
		setenv("NVRAM_DIR", dir().c_str(), 1);
		setenv("NVRAM_IMAGE", image().c_str(), 1);
		nvram_close();
	}

	void TearDown() override
	{
		nvram_close();
		std::filesystem::remove_all(root);
	}

	std::string dir() const { return root + "/nvram"; }
	std::string image() const { return root + "/etc/nvram/nvram.image"; }
};
