// Times as text in local time, with strftime's conversions.
#pragma once

#include <ctime>
#include <string>

// The local time t written with format (at most 127 characters).
std::string localTimeText(time_t t, const char* format);
