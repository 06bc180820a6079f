#pragma once

#include "sdk/lib/PluginBase.h"
#include "sdk/lib/PluginDescriptor.h"

#define TALVOREN_PLUGIN_API extern "C" __attribute__((visibility("default")))

/// Defines the three entry points a host looks for in a plug-in library:
/// the descriptor text (a data symbol), the id (usable before any plug-in
/// object exists) and the creator, whose result the caller owns.
/// `PluginClass` must offer a static `id()` returning text with static storage.
#define TALVOREN_EXPORT_PLUGIN(PluginClass)                                                                     \
	TALVOREN_PLUGIN_API const char* talvorenPluginDescriptor;                                                  \
	const char* talvorenPluginDescriptor = TALVOREN_PLUGIN_DESCRIPTOR_TEXT;                                  \
	TALVOREN_PLUGIN_API const char* talvorenPluginId() { return PluginClass::id(); }                         \
	TALVOREN_PLUGIN_API ::Talvoren::PluginBase* talvorenCreatePlugin() { return new PluginClass(); }
