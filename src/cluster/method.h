// The three clustering methods of a run: their numbers as the user gives
// them, their names as every program prints them, and what each runs.
#pragma once

enum method_id { METHOD_FCM = 0, METHOD_AGG = 1, METHOD_BOTH = 2 };

constexpr int METHOD_COUNT = 3;

// "FCM", "AGG", "FCM & AGG", indexed by method_id.
extern const char* const METHOD_NAMES[METHOD_COUNT];

// Stops the run for a number that names no method.
void check_method(int method);

// The FCM loop runs in methods 0 and 2, the AGG loop (with the seeding and
// the hypervolume) in every other.
constexpr bool runs_fcm(int method) { return method == METHOD_FCM || method == METHOD_BOTH; }
constexpr bool runs_agg(int method) { return method != METHOD_FCM; }
