#pragma once

#include "sdk/lib/DataComponent.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

class DcmDataset;

namespace Talvoren::Dicom {

/// The DICOM elements an image set was read from, kept so that nothing of
/// the file is lost when only the images were turned into data: one copy per
/// data set, without pixel data and without private values over 64 KiB (the
/// vendor's bulk data, which the images already hold). Id
/// "TagStoreDataComponent"; stored in files as one sub-block "Dataset" per
/// data set with `elements` (the count) and `dicom` (the elements encoded as
/// explicit VR little endian, Base64).
class TagStoreDataComponent : public DataComponent<TagStoreDataComponent>
{
public:
	/// Private values longer than this are dropped.
	static constexpr std::size_t maxPrivateValueBytes = 64 * 1024;

	TagStoreDataComponent();
	/// Copies the elements of every data set (null entries are skipped).
	explicit TagStoreDataComponent(const std::vector<std::shared_ptr<DcmDataset>>& datasets);
	TagStoreDataComponent(const TagStoreDataComponent& other);
	TagStoreDataComponent& operator=(const TagStoreDataComponent& other);
	~TagStoreDataComponent() override;

	std::string id() const override { return "TagStoreDataComponent"; }

	/// Replaces the data sets by those of the block; a sub-block that does
	/// not decode is skipped with a warning.
	void configure(const Properties* properties) override;
	void configuration(Properties* properties) const override;

	bool operator==(const TagStoreDataComponent& other) const;

	std::size_t size() const { return m_datasets.size(); }
	/// The stored copy of data set i (read-only).
	const DcmDataset& dataset(std::size_t i) const { return *m_datasets.at(i); }

private:
	std::vector<std::unique_ptr<DcmDataset>> m_datasets;
};

}    // namespace Talvoren::Dicom
