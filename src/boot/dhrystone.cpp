// The CPU rating: the Dhrystone 2 synthetic benchmark (integer work, record and string
// handling as the classic programs of its time did), counted in 64 bits and timed in clock
// ticks.
#include "boot/boot.h"

#include <cstring>

namespace
{
enum enumeration { ident_1, ident_2, ident_3, ident_4, ident_5 };

struct record {
	record *ptr_comp;
	enumeration discr;
	enumeration enum_comp;
	int int_comp;
	char str_comp[31];
};

// The benchmark's globals; volatile where a compiler would otherwise fold the work away.
struct state {
	record *ptr_glob, *next_ptr_glob;
	int int_glob;
	bool bool_glob;
	char ch_1_glob, ch_2_glob;
	int arr_1_glob[50];
	int arr_2_glob[50][50];
};
// The procedures pass results to each other through this one instance, so two ratings must not run
// at the same time.
state g;

bool func_3(enumeration enum_par) { return enum_par == ident_3; }

enumeration func_1(char ch_1, char ch_2)
{
	if (ch_1 != ch_2) return ident_1;
	g.ch_1_glob = ch_1;
	return ident_2;
}

// The loop moves on only when str_1[2] and str_2[3] differ, here 'R' against 'Y'; with equal
// characters it would repeat without end. The 1'ST string sorts before the 2'ND, so the result is
// false and one_run sets bool_glob.
bool func_2(const char *str_1, const char *str_2)
{
	int int_loc = 2;
	char ch_loc = 'A';
	while (int_loc <= 2)
		if (func_1(str_1[int_loc], str_2[int_loc + 1]) == ident_1) {
			ch_loc = 'A';
			int_loc += 1;
		}
	if (ch_loc >= 'W' && ch_loc < 'Z') int_loc = 7;
	if (ch_loc == 'R') return true;
	if (strcmp(str_1, str_2) > 0) {
		int_loc += 7;
		g.int_glob = int_loc;
		return true;
	}
	return false;
}

void proc_7(int a, int b, int *out) { *out = b + a + 2; }

void proc_8(int *arr_1, int (*arr_2)[50], int int_1, int int_2)
{
	// one_run passes 3 and 7, so loc is 8 and the writes land in arr_1 at 8, 9 and 38. int_1 may
	// be at most 14, because loc + 30 has to stay below 50.
	int loc = int_1 + 5;
	arr_1[loc] = int_2;
	arr_1[loc + 1] = arr_1[loc];
	arr_1[loc + 30] = loc;
	for (int index = loc; index <= loc + 1; ++index) arr_2[loc][index] = loc;
	arr_2[loc][loc - 1] += 1;
	arr_2[loc + 20][loc] = arr_1[loc];
	g.int_glob = 5;
}

void proc_6(enumeration enum_val, enumeration *enum_ref)
{
	*enum_ref = enum_val;
	if (!func_3(enum_val)) *enum_ref = ident_4;
	switch (enum_val) {
	case ident_1:
		*enum_ref = ident_1;
		break;
	case ident_2:
		*enum_ref = g.int_glob > 100 ? ident_1 : ident_4;
		break;
	case ident_3:
		*enum_ref = ident_2;
		break;
	case ident_4:
		break;
	case ident_5:
		*enum_ref = ident_3;
		break;
	}
}

void proc_3(record **ptr_ref)
{
	if (g.ptr_glob) *ptr_ref = g.ptr_glob->ptr_comp;
	proc_7(10, g.int_glob, &g.ptr_glob->int_comp);
}

void proc_1(record *ptr_val)
{
	// next is the second record. The copy below also brings over ptr_comp, which leaves that
	// record pointing at itself.
	record *next = ptr_val->ptr_comp;
	*ptr_val->ptr_comp = *g.ptr_glob;
	ptr_val->int_comp = 5;
	next->int_comp = ptr_val->int_comp;
	next->ptr_comp = ptr_val->ptr_comp;
	proc_3(&next->ptr_comp);
	if (next->discr == ident_1) {
		next->int_comp = 6;
		proc_6(ptr_val->enum_comp, &next->enum_comp);
		next->ptr_comp = g.ptr_glob->ptr_comp;
		// 6 becomes 10 + 6 + 2 = 18.
		proc_7(next->int_comp, 10, &next->int_comp);
	} else {
		*ptr_val = *ptr_val->ptr_comp;
	}
}

// Leaves its loop only while ch_1_glob is 'A', which proc_5 stores at the start of each run. With
// 1 passed in and int_glob at 5, the result is 11 - 1 - 5 = 5.
void proc_2(int *int_ref)
{
	int loc = *int_ref + 10;
	enumeration enum_loc = ident_2;
	for (;;) {
		if (g.ch_1_glob == 'A') {
			loc -= 1;
			*int_ref = loc - g.int_glob;
			enum_loc = ident_1;
		}
		if (enum_loc == ident_1) break;
	}
}

void proc_4()
{
	bool bool_loc = g.ch_1_glob == 'A';
	g.bool_glob = bool_loc | g.bool_glob;
	g.ch_2_glob = 'B';
}

void proc_5()
{
	g.ch_1_glob = 'A';
	g.bool_glob = false;
}

// One run of the benchmark's main loop.
void one_run(int &int_1, int &int_2, int &int_3, enumeration &enum_loc, char *str_1, char *str_2,
             const char *str_2_second)
{
	// Has to come before proc_4, which reads the ch_1_glob stored here.
	proc_5();
	proc_4();
	int_1 = 2;
	int_2 = 3;
	strcpy(str_2, str_2_second);
	enum_loc = ident_2;
	g.bool_glob = !func_2(str_1, str_2);
	// Makes one pass: int_3 ends as 3 + 2 + 2 = 7 and int_1 as 3.
	while (int_1 < int_2) {
		int_3 = 5 * int_1 - int_2;
		proc_7(int_1, int_2, &int_3);
		int_1 += 1;
	}
	proc_8(g.arr_1_glob, g.arr_2_glob, int_1, int_3);
	proc_1(g.ptr_glob);
	// Tries 'A' and 'B'. Neither equals 'C', so func_1 gives ident_1 while enum_loc is ident_2,
	// and the body is skipped.
	for (char ch_index = 'A'; ch_index <= g.ch_2_glob; ++ch_index)
		if (enum_loc == func_1(ch_index, 'C')) {
			proc_6(ident_1, &enum_loc);
			strcpy(str_2, "DHRYSTONE PROGRAM, 3'RD STRING");
			int_2 = static_cast<int>(ch_index);
			g.int_glob = static_cast<int>(ch_index);
		}
	// From 3, 3 and 7: int_2 is 9, int_1 is 9 / 7 = 1, int_2 is 7 * 2 - 1 = 13. The divisor int_3
	// must not be 0.
	int_2 = int_2 * int_1;
	int_1 = int_2 / int_3;
	int_2 = 7 * (int_2 - int_3) - int_1;
	proc_2(&int_1);
}

// The runs, timed; the checksum keeps the work from being optimised away.
volatile long long checksum;

long run_timed(long long runs, long (*ticks)())
{
	// g points at these locals, so its record pointers hold only until this function returns.
	record glob{}, next_glob{};
	g = state{};
	g.next_ptr_glob = &next_glob;
	g.ptr_glob = &glob;
	glob.ptr_comp = &next_glob;
	glob.discr = ident_1;
	glob.enum_comp = ident_3;
	glob.int_comp = 40;
	strcpy(glob.str_comp, "DHRYSTONE PROGRAM, SOME STRING");
	// The text has 30 characters and fills the array exactly with its terminator.
	char str_1[31] = "DHRYSTONE PROGRAM, 1'ST STRING", str_2[31];
	g.arr_2_glob[8][7] = 10;
	int int_1 = 0, int_2 = 0, int_3 = 0;
	enumeration enum_loc = ident_1;
	long begin = ticks();
	for (long long run = 1; run <= runs; ++run)
		one_run(int_1, int_2, int_3, enum_loc, str_1, str_2,
		        "DHRYSTONE PROGRAM, 2'ND STRING");
	long end = ticks();
	// After at least one run this adds 5 + 13 + 7 + 5 = 30.
	checksum = checksum + int_1 + int_2 + int_3 + g.int_glob;
	return end - begin;
}
} // namespace

// Repeats the measurement from a fresh state with ten times the runs until it lasts min_ticks.
// With first_runs 10000 and max_runs 1000000 it measures three times at most.
double dhrystone_rating(const benchmark_limits &limits, long (*ticks)())
{
	long long runs = limits.first_runs;
	long elapsed = run_timed(runs, ticks);
	// A fast CPU ends at the bound instead of multiplying the count past any clock.
	while (elapsed < limits.min_ticks && runs * 10 <= limits.max_runs) {
		runs *= 10;
		elapsed = run_timed(runs, ticks);
	}
	// Runs per 100 ticks of the last measurement alone: 1000000 runs in 50 ticks give 2000000. An
	// elapsed time of 0 counts as one tick, which avoids a division by zero.
	return static_cast<double>(runs) * 100.0 / static_cast<double>(elapsed > 0 ? elapsed : 1);
}
