#pragma once

#include "sdk/lib/DataComponent.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Talvoren {

/// Physiological signals recorded with image data: one time series per
/// kind of signal, each sample a time point and a value.
///
/// Time points are ticks of 100 ns of the system clock (the clock the
/// recording device kept; the kind's unit belongs to the device). Stored in
/// files as one sub-block "Series" per series in order, with `kind`, `times`
/// (ticks) and `values`.
class VitalsDataComponent : public DataComponent<VitalsDataComponent>
{
public:
	enum Kind : int
	{
		ECG = 0,
		Respiration = 1,
		HeartRate = 2,
		OxygenSaturation = 3
	};

	struct TimeSeries
	{
		int kind = ECG;
		std::vector<std::int64_t> times;
		std::vector<double> values;

		bool operator==(const TimeSeries& other) const = default;
	};

	std::string id() const override { return "VitalsDataComponent"; }

	/// Adds an empty series of the kind and returns its index. A kind may
	/// hold several series; `add` extends the last one of its kind.
	int addTimeSeries(int kind);
	/// Appends a sample to the last series of `kind`, creating one when the
	/// kind has none.
	void add(std::int64_t time, double value, int kind);

	const std::vector<TimeSeries>& timeSeries() const { return m_series; }
	/// The last series of the kind, or null.
	const TimeSeries* series(int kind) const;

	/// Replaces the series by the "Series" sub-blocks of the block; a
	/// sub-block whose lists differ in length or hold no numbers is skipped
	/// with a warning.
	void configure(const Properties* properties) override;
	void configuration(Properties* properties) const override;

	bool operator==(const VitalsDataComponent& other) const { return m_series == other.m_series; }

private:
	std::vector<TimeSeries> m_series;
};

}    // namespace Talvoren
