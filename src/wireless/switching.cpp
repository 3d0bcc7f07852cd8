// The radios' switches: by hand through the radio_on/radio_off services, on a schedule through
// the radio_timer daemon.
#include "platform/store.h"
#include "platform/sys.h"
#include "platform/wifi.h"
#include "wireless/wireless.h"

void start_radio_on() { radio_on(-1); }
void start_radio_on_0() { radio_on(0); }
void start_radio_on_1() { radio_on(1); }
void start_radio_on_2() { radio_on(2); }
void start_radio_off() { radio_off(-1); }
void start_radio_off_0() { radio_off(0); }
void start_radio_off_1() { radio_off(1); }
void start_radio_off_2() { radio_off(2); }

// The daemon has nothing to do without a schedule or without a radio in use.
void start_radio_timer()
{
	bool scheduled = false, in_use = false;
	for (int i = 0; i < 3; i++) {
		scheduled = scheduled || nvram_ngeti("radio%d_timer_enable", i) != 0;
		in_use = in_use || !nvram_nmatch("disabled", "wlan%d_net_mode", i);
	}
	if (scheduled && in_use) log_eval_va("radio_timer");
}
