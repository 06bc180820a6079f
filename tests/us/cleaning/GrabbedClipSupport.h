/*
 * Shares one grabbed clip, its sweep and its truth properties among tests, each built on first use
 * by a function-local static. Sweep and truth come from the clip, so asking for either builds the
 * clip first; a test that changes the sweep must clone it.
 */
#pragma once

#include "sdk/core/Properties.h"
#include "sdk/lib/TypedImage.h"
#include "tools/phantom/GrabbedClip.h"
#include "us/sweep/UltrasoundSweep.h"

#include <cstring>
#include <memory>
#include <vector>

namespace Talvoren::US::Test {

/// The demo's grabbed clip, made once per test program (8 scanner frames);
/// tests work on copies.
inline const Tools::GrabbedClip& grabbedClip()
{
	static const Tools::GrabbedClip clip([] {
		Tools::GrabbedClip::Settings s;
		s.scannerFrames = 8;
		return s;
	}());
	return clip;
}

inline const UltrasoundSweep& grabbedSweep()
{
	static const std::unique_ptr<UltrasoundSweep> sweep = grabbedClip().sweep();
	return *sweep;
}

inline const Properties& grabbedTruth()
{
	static const Properties truth = grabbedClip().truth();
	return truth;
}

// Sizes are compared first, so memcmp stays inside both buffers; shape and pixel type are not
// compared.
inline bool sameBytes(const MemImage& a, const MemImage& b)
{
	return a.descriptor().byteSize() == b.descriptor().byteSize() && std::memcmp(a.data(), b.data(), a.descriptor().byteSize()) == 0;
}

}    // namespace Talvoren::US::Test
