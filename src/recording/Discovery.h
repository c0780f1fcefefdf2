// Writer discovery: the drive scan and identification that fill the
// configuration's writer list. Throws Exception(message, hint) on failure.
#pragma once

class Config;

void discoverWriters(Config& config);
