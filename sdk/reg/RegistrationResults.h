#pragma once

#include "sdk/core/Properties.h"
#include "sdk/lib/Algorithm.h"

#include <Eigen/Core>

#include <string>
#include <vector>

namespace Talvoren {

class Data;
class DataList;
class Optimizer;

/// A record of registration results: each entry names the run, the data it
/// placed with their poses at that moment and the settings it ran with, so
/// that results of several methods can be compared and restored.
class RegistrationResults
{
public:
	struct Entry
	{
		std::string name;
		/// The data as they were at `add` (not owned; may be gone since).
		std::vector<const Data*> data;
		std::vector<std::string> dataNames;
		/// Each datum's `matrixToWorld()` at `add`.
		std::vector<Eigen::Matrix4d> poses;
		/// A reference result (a known truth) rather than a computed one.
		bool groundTruth = false;
		Properties settings;
	};

	/// Records the data's current poses under `name`; null items are left out.
	void add(const DataList& data, const std::string& name, bool groundTruth, const Properties& settings);

	int size() const { return static_cast<int>(m_entries.size()); }
	bool empty() const { return m_entries.empty(); }
	const Entry& entry(int i) const { return m_entries.at(static_cast<size_t>(i)); }
	const std::vector<Entry>& entries() const { return m_entries; }
	void clear() { m_entries.clear(); }

private:
	std::vector<Entry> m_entries;
};

/// Holds the application's registration results while it is open, so that
/// panels can record what they computed (`results().add`). It works on no
/// data and computes nothing.
class RegistrationResultsAlgorithm : public Algorithm
{
public:
	RegistrationResultsAlgorithm() = default;

	/// An empty data list only.
	static bool createCompatible(const DataList& data, Algorithm** out = nullptr);

	void compute() override { setStatus(Success); }

	RegistrationResults& results() { return m_results; }
	const RegistrationResults& results() const { return m_results; }

	/// A name for a result found by `optimizer`: its method and how many
	/// parameters it searched ("BOBYQA, 6 parameters"), with " (2)", " (3)"…
	/// appended while an entry of that name exists. Empty for null.
	std::string suggestedName(const Optimizer* optimizer) const;

private:
	RegistrationResults m_results;
};

}    // namespace Talvoren
