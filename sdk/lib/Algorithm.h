#pragma once

#include "sdk/core/Configurable.h"
#include "sdk/core/Signal.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/OwningDataList.h"

#include <string>
#include <utility>

namespace Talvoren {

class Data;
class Progress;

/// A computation with named settings: the unit the host lists, creates,
/// configures, runs and takes results from.
///
/// The road of every algorithm: a factory's compatibility test looks at the
/// selected data, creation records the factory information, `configure` reads
/// the settings, `compute` runs on the caller's thread and reports through
/// `status` (never by throwing), and `takeOutput` moves the results into an
/// owning list. Inputs are referenced, never owned; outputs stay with the
/// algorithm until taken.
///
/// Virtual operations in this order: `configure`, `configuration`,
/// `configureDefaults` (from Configurable), the destructor, `compute`,
/// `takeOutput`, `setProgress`, `status`, `survivesDataDeletion`.
class Algorithm : public Configurable
{
public:
	/// Status values of `compute`. Algorithms may use further values of their own.
	enum Status : int
	{
		Unknown = -1,            ///< not computed yet
		Success = 0,
		Error = 1,               ///< the run failed or produced nothing
		InvalidInput = 2,        ///< inconsistent input, or nothing to do
		IncompleteInput = 3,     ///< a required input is missing
		OutOfMemoryHost = 4,     ///< not enough system memory
		OutOfMemoryGPU = 5       ///< not enough GPU memory
	};

	/// What the factory that created the algorithm records on it.
	struct FactoryInfo
	{
		std::string id;      ///< the registered id ("US.GlSweepCompounding")
		std::string name;    ///< the display name, the last component of the menu path
		DataList data;       ///< the data selected at creation (not owned)
	};

	Algorithm();
	Algorithm(const Algorithm&) = delete;
	Algorithm& operator=(const Algorithm&) = delete;
	~Algorithm() override;

	virtual void compute() = 0;
	/// Moves the results into the returned list; the algorithm keeps nothing of them.
	virtual OwningDataList takeOutput();
	/// The reporter long computations report to; not owned, may be null.
	virtual void setProgress(Progress* progress);
	virtual int status() const;
	/// Whether the algorithm stays usable when `data` is deleted; by default
	/// it does unless the data was selected at its creation.
	virtual bool survivesDataDeletion(const Data* data) const;
	/// Whether a run, as the algorithm is configured now, changes its inputs
	/// in place instead of handing over data of its own (a crop without a
	/// copy): a caller that keeps none of the inputs would lose the work.
	/// False by default; a class that always works so says it once with a
	/// static `resultsAreChangedInputs()` (see AlgorithmFactory::Descriptor).
	virtual bool changesInputsInPlace() const { return false; }

	Progress* progress() const { return m_progress; }

	/// Set by a caller that runs the algorithm once on inputs that nothing
	/// else reads meanwhile (the host's one-shot `run`): the algorithm may
	/// then drop the memory copy of an input image once an up-to-date GPU
	/// copy holds its pixels, so that a large input is held once. The inputs
	/// stay whole: a dropped copy is read back from the GPU when asked for.
	/// Off by default: in an application the inputs stay as they were.
	void setSingleUseInputs(bool singleUse) { m_singleUseInputs = singleUse; }
	bool singleUseInputs() const { return m_singleUseInputs; }

	const FactoryInfo& factoryInfo() const { return m_factoryInfo; }
	void setFactoryInfo(FactoryInfo info) { m_factoryInfo = std::move(info); }

	/// A short English description of a status value ("missing input").
	static std::string statusText(int status);
	/// What the current status means: for a value of the algorithm's own,
	/// the meaning it gave with it, else `statusText(status())`.
	std::string statusMeaning() const;

	/// Why the run failed when only a file the algorithm writes beside its
	/// results (a result table) could not be written, or empty: the results
	/// (output and changed inputs) are then complete despite the failed
	/// status, and a caller that keeps them loses nothing by doing so.
	const std::string& failureBesideResults() const { return m_failureBesideResults; }

	/// Fired when the algorithm's results changed, for panels that show them.
	SignalImpl<> outputChanged;

protected:
	void setStatus(int status) { m_status = status; }
	/// Sets a status value of the algorithm's own (beyond the values of
	/// Status) together with what it means, so that users read the meaning.
	void setStatus(int status, std::string meaning)
	{
		m_status = status;
		m_ownStatusMeaning = {status, std::move(meaning)};
	}

	/// Records why a file beside the results could not be written (see
	/// `failureBesideResults`); empty clears it. The status is set apart.
	void setFailureBesideResults(std::string why) { m_failureBesideResults = std::move(why); }

	int m_status = Unknown;

private:
	Progress* m_progress = nullptr;
	bool m_singleUseInputs = false;
	FactoryInfo m_factoryInfo;
	std::pair<int, std::string> m_ownStatusMeaning{Unknown, {}};
	std::string m_failureBesideResults;
};

}    // namespace Talvoren
