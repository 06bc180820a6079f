#pragma once

#include "sdk/lib/IoAlgorithm.h"

#include <memory>

namespace Talvoren {

/// The native data file (`.tvf`, `TalvorenFile`) as an I/O algorithm: it
/// reads every object of the file at "location".
///
/// A file that cannot be read whole (missing, truncated, of another
/// program) gives status 1 (`Error`), the file's message in the log
/// (category "TalvorenFileIo", level 4) and no output.
class TalvorenFileIoAlgorithm : public IoAlgorithm
{
public:
	TalvorenFileIoAlgorithm();
	~TalvorenFileIoAlgorithm() override;

	/// True for no input (the algorithm only loads).
	static bool createCompatible(const DataList& data, Algorithm** algorithm = nullptr);

	std::vector<std::string> supportedFileExtensions() const override { return {"tvf"}; }
	void compute() override;
	OwningDataList takeOutput() override;

private:
	std::unique_ptr<OwningDataList> m_output;
};

}    // namespace Talvoren
