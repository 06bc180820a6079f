/*
 * Keeps recorded signals as a list of series and converts them to and from property blocks.
 * Samples go to the newest series of their kind, and lookups search from the back for the same
 * one. Registering the type with the component factory happens during static initialisation.
 */
#include "sdk/lib/VitalsDataComponent.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/DataComponentFactory.h"

namespace Talvoren {

namespace {

// Signals read from files come back as soon as the library is loaded.
struct Registrar
{
	Registrar() { DataComponentFactory::get().registerComponent<VitalsDataComponent>(); }
};

const Registrar registrar;

}    // namespace

int VitalsDataComponent::addTimeSeries(int kind)
{
	TimeSeries series;
	series.kind = kind;
	m_series.push_back(std::move(series));
	return static_cast<int>(m_series.size()) - 1;
}

void VitalsDataComponent::add(std::int64_t time, double value, int kind)
{
	TimeSeries* target = nullptr;
	for (auto it = m_series.rbegin(); it != m_series.rend() && !target; ++it)
		if (it->kind == kind)
			target = &*it;
	// Adding may reallocate the list, so the pointer is formed from the returned index afterwards.
	// Pointers handed out by `series()` can likewise dangle after an addition.
	if (!target)
		target = &m_series[static_cast<size_t>(addTimeSeries(kind))];
	target->times.push_back(time);
	target->values.push_back(value);
}

const VitalsDataComponent::TimeSeries* VitalsDataComponent::series(int kind) const
{
	for (auto it = m_series.rbegin(); it != m_series.rend(); ++it)
		if (it->kind == kind)
			return &*it;
	return nullptr;
}

void VitalsDataComponent::configure(const Properties* properties)
{
	if (!properties)
		return;
	// Collected apart and swapped in at the end: a block without any "Series" clears the
	// component, whereas a null one leaves it unchanged.
	std::vector<TimeSeries> read;
	for (const Properties* block : properties->subPropertiesList())
	{
		if (block->name() != "Series")
			continue;
		TimeSeries series;
		// `std::int64_t` need not be `long long` (it is `long` on 64-bit Linux), so ticks are
		// converted element by element here and when written.
		std::vector<long long> times;
		if (!block->param("kind", series.kind) || !block->param("times", times) || !block->param("values", series.values) ||
			times.size() != series.values.size())
		{
			Log::log(Log::Warning, "VitalsDataComponent", "Skipped a time series whose kind, times or values cannot be read.");
			continue;
		}
		series.times.assign(times.begin(), times.end());
		read.push_back(std::move(series));
	}
	m_series = std::move(read);
}

void VitalsDataComponent::configuration(Properties* properties) const
{
	if (!properties)
		return;
	for (const TimeSeries& series : m_series)
	{
		Properties* block = properties->addSubProperties("Series");
		block->setParam("kind", series.kind);
		block->setParam("times", std::vector<long long>(series.times.begin(), series.times.end()));
		block->setParam("values", series.values);
	}
}

}    // namespace Talvoren
