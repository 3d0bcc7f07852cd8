// No unit test reaches the machine's store: the tests run on the host itself, and a test that
// reads a key without a store of its own (a logging call asks for the debug mask) would make
// the working copy in /tmp/nvram. Every test process gets a store below a directory of its own.
#include "temp_store.h"

namespace
{

struct store_guard : ::testing::Environment {
	std::string root;

	void SetUp() override
	{
		std::string pattern = std::filesystem::temp_directory_path() / "store-guard.XXXXXX";
		ASSERT_NE(mkdtemp(pattern.data()), nullptr);
		root = pattern;
		setenv("NVRAM_DIR", (root + "/nvram").c_str(), 1);
		setenv("NVRAM_IMAGE", (root + "/nvram.image").c_str(), 1);
		nvram_close();
	}

	void TearDown() override
	{
		nvram_close();
		std::filesystem::remove_all(root);
	}
};

const auto *const guard = ::testing::AddGlobalTestEnvironment(new store_guard);

} // namespace
