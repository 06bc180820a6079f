#pragma once

#include "sdk/lib/DataComponent.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Talvoren {
class SharedImageSet;
}

namespace Talvoren::US {

/// The raw data (pre-scan-converted samples, IQ data and images derived from
/// it) that came with a B-mode image set. Each raw set is owned here, tagged
/// with its kind and found by its data name (the first of equal names).
///
/// Persisted as one sub-block per set, named after it, holding the set as a
/// native data file in memory, Base64-encoded ("imageSerialization"), and its
/// kind ("type").
class RawDataComponent : public DataComponent<RawDataComponent>
{
public:
	enum Type : int32_t
	{
		Tissue = 1,            ///< pre-scan-converted samples that are not IQ
		IQ = 3,
		IQLogMagnitude = 4,    ///< derived from the IQ set
		IQPhase = 5            ///< derived from the IQ set
	};

	RawDataComponent();
	RawDataComponent(const RawDataComponent& other);
	RawDataComponent(RawDataComponent&& other) noexcept;
	/// Deep copies of the other's sets; assigning a component to itself keeps it.
	RawDataComponent& operator=(const RawDataComponent& other);
	~RawDataComponent() override;

	std::string id() const override { return "RawDataComponent"; }

	/// Takes over a set; marks it `topDown` in its properties.
	void addRawData(std::unique_ptr<SharedImageSet> set, Type type);

	/// The first set of exactly this name, or null.
	SharedImageSet* getImage(const std::string& name) const;
	std::vector<std::string> getNames() const;
	Type type(size_t index) const { return m_types[index]; }

	size_t size() const { return m_sets.size(); }
	SharedImageSet& operator[](size_t index) { return *m_sets[index]; }
	const SharedImageSet& operator[](size_t index) const { return *m_sets[index]; }
	auto begin() { return m_sets.begin(); }
	auto end() { return m_sets.end(); }
	auto begin() const { return m_sets.begin(); }
	auto end() const { return m_sets.end(); }

	/// Same number of sets, and per position the same frames: descriptors and
	/// pixel bytes. Kinds and names are not compared.
	bool operator==(const RawDataComponent& other) const;
	bool operator!=(const RawDataComponent& other) const { return !(*this == other); }

	/// Appends the sets stored in the block to those held.
	void configure(const Properties* p) override;
	void configuration(Properties* p) const override;

private:
	std::vector<Type> m_types;
	std::vector<std::unique_ptr<SharedImageSet>> m_sets;
};

}    // namespace Talvoren::US
