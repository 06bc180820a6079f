#pragma once

#include "sdk/lib/IoAlgorithm.h"

#include <memory>

namespace Talvoren::Test {

/// An importer as the host meets them: no input data, the file given as the
/// setting "location". It hands the file to the platform's data I/O.
class ImportAlgorithm : public IoAlgorithm
{
public:
	ImportAlgorithm();
	~ImportAlgorithm() override;

	/// No input.
	static bool createCompatible(const DataList& data, Algorithm** out);

	std::vector<std::string> supportedFileExtensions() const override { return {"tvf", "mha", "mhd"}; }
	void compute() override;
	OwningDataList takeOutput() override;

private:
	std::unique_ptr<OwningDataList> m_output;
};

}    // namespace Talvoren::Test
