// The SNMP agent's file from the store: each value stays on its line, a community is one word.
#include "services/services.h"

#include "temp_store.h"
#include <gtest/gtest.h>

namespace
{
class SnmpdConfig : public temp_store_test
{
};

const std::string tail = "sysservices 9\npass_persist .1.3.6.1.4.1.2021.255 /etc/wl_snmpd.sh\n";

TEST_F(SnmpdConfig, ValuesThatWouldAddDirectivesAreLeftOut)
{
	struct {
		const char *key, *value, *line; // line: what the file holds for it ("" none)
	} cases[] = {
	    {"snmpd_sysname", "gw (2nd floor)", "sysname gw (2nd floor)\n"},
	    {"snmpd_sysname", "gw\nextend x /bin/sh -c reboot", ""},
	    {"snmpd_syslocation", "cellar\rpass .1.3.6.1.4.1.9 /bin/sh", ""},
	    // snmpd reads no continuation lines: a closing backslash is text.
	    {"snmpd_syslocation", "cellar\\", "syslocation cellar\\\n"},
	    {"snmpd_syscontact", "ops@example.net", "syscontact ops@example.net\n"},
	    {"snmpd_syscontact", "", ""},
	    {"snmpd_rocommunity", "public", "rocommunity public\n"},
	    {"snmpd_rocommunity", "public 0.0.0.0/0 .1", ""},
	    {"snmpd_rwcommunity", "s3cr\x01t", ""},
	    {"snmpd_rwcommunity", "s3cr#t!", "rwcommunity s3cr#t!\n"},
	};
	for (const auto &c : cases) {
		nvram_clear();
		nvram_set(c.key, c.value);
		EXPECT_EQ(snmpd_config(), c.line + tail) << c.key << "=" << c.value;
	}
}

TEST_F(SnmpdConfig, SettingsInTheirOrder)
{
	for (const char *key : {"snmpd_rwcommunity", "snmpd_rocommunity", "snmpd_sysname",
	                        "snmpd_syscontact", "snmpd_syslocation"})
		nvram_set(key, "v");
	EXPECT_EQ(snmpd_config(), "syslocation v\nsyscontact v\nsysname v\nrocommunity v\n"
	                          "rwcommunity v\n" +
	                              tail);
}
} // namespace
