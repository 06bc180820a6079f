/*
 * Holds three integer counts as parameters that register with their owner, which lets the shared
 * Configurable code load and save them without a line per field.
 */
#pragma once

#include "sdk/core/Configurable.h"
#include "sdk/core/Parameter.h"
#include "sdk/lib/DataComponent.h"

#include <string>

namespace Talvoren::US {

/// Sample and beam counts of a 3D probe's scanline volume.
class ScanlineConfiguration3D : public DataComponent<ScanlineConfiguration3D>
{
public:
	ScanlineConfiguration3D();
	ScanlineConfiguration3D(const ScanlineConfiguration3D& other);
	ScanlineConfiguration3D& operator=(const ScanlineConfiguration3D& other);
	~ScanlineConfiguration3D() override;

	// A new count needs no change in these two overrides, only another parameter constructed with
	// `this`.
	void configure(const Properties* p) override { Configurable::configure(p); }
	void configuration(Properties* p) const override { Configurable::configuration(p); }

	std::string id() const override { return "ScanlineConfiguration3D"; }

	bool operator==(const ScanlineConfiguration3D& other) const;
	bool operator!=(const ScanlineConfiguration3D& other) const { return !(*this == other); }

	// The text is the key in stored blocks; renaming it would leave the values in existing files
	// unread.
	Parameter<int> numSamples{"numSamples", 0, this};    ///< samples along each beam
	Parameter<int> numBeamsLateral{"numBeamsLateral", 0, this};
	Parameter<int> numBeamsElevational{"numBeamsElevational", 0, this};
};

}    // namespace Talvoren::US
