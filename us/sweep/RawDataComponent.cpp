/*
 * Owns a list of image sets next to a parallel list of their kinds, and copies, compares and
 * persists both. Saving turns each set into a native file in memory and stores it as Base64 text
 * in a sub-block; reading goes the other way and appends. Index i must name the same entry in both
 * lists, so every change touches the two together. Reading a stored set can lead back into
 * configure, which a per-thread depth counter stops.
 */
#include "us/sweep/RawDataComponent.h"

#include "sdk/core/Base64.h"
#include "sdk/core/ByteBuffer.h"
#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TalvorenFile.h"

#include <cstring>

namespace Talvoren::US {

namespace {

const char* const kRawDataComponentCategory = "UltrasoundRawDataComponent";

/// Raw sets stored inside raw sets would let a small file unfold without end;
/// reading one level is all this component ever writes.
thread_local int t_readDepth = 0;

// Counts one level of reading for as long as it lives, so that exceptions leaving configure lower
// the counter too. A copy would decrement without having incremented, hence no copying.
class ReadDepth
{
public:
	ReadDepth() { ++t_readDepth; }
	~ReadDepth() { --t_readDepth; }
	ReadDepth(const ReadDepth&) = delete;
	ReadDepth& operator=(const ReadDepth&) = delete;
};

// Compares position by position: descriptors when comparePixels is false, pixel bytes when it is
// true. The pixel pass takes its byte count from the first set alone, so it needs a descriptor
// pass over the same sets to have succeeded before.
bool sameFrames(const SharedImageSet& a, const SharedImageSet& b, bool comparePixels)
{
	if (a.size() != b.size())
		return false;
	for (int i = 0; i < a.size(); ++i)
	{
		const auto& da = a.img(i)->descriptor();
		const auto& db = b.img(i)->descriptor();
		if (!comparePixels)
		{
			if (!(da == db))
				return false;
			continue;
		}
		const MemImage* ma = a.mem(i);
		const MemImage* mb = b.mem(i);
		// A frame held only on the GPU has no pixels to compare here; the
		// frames after it still count.
		if (!ma || !mb)
		{
			// Two null pointers count as equal here; pixels on one side only make the sets differ.
			if (ma != mb)
				return false;
			continue;
		}
		const uint64_t bytes = da.byteSize();
		if (bytes > 0 && std::memcmp(ma->data(), mb->data(), size_t(bytes)) != 0)
			return false;
	}
	return true;
}

}    // namespace

RawDataComponent::RawDataComponent() = default;

RawDataComponent::RawDataComponent(const RawDataComponent& other)
	: DataComponent<RawDataComponent>(other)
{
	*this = other;
}

// The named parameter is an lvalue, so the base part is copied while the two lists change owner.
RawDataComponent::RawDataComponent(RawDataComponent&& other) noexcept
	: DataComponent<RawDataComponent>(other)
	, m_types(std::move(other.m_types))
	, m_sets(std::move(other.m_sets))
{
	other.m_types.clear();
	other.m_sets.clear();
}

RawDataComponent& RawDataComponent::operator=(const RawDataComponent& other)
{
	// Clearing first would delete the very sets about to be copied.
	if (this == &other)
		return *this;
	// Both lists are built aside and moved in at the end: if a clone throws, this component still
	// has its former sets and kinds.
	std::vector<Type> types;
	std::vector<std::unique_ptr<SharedImageSet>> sets;
	for (size_t i = 0; i < other.m_sets.size(); ++i)
	{
		sets.push_back(other.m_sets[i]->clone());
		types.push_back(other.m_types[i]);
	}
	m_types = std::move(types);
	m_sets = std::move(sets);
	return *this;
}

RawDataComponent::~RawDataComponent() = default;

void RawDataComponent::addRawData(std::unique_ptr<SharedImageSet> set, Type type)
{
	// Tested before the kind is recorded, as a kind without a set would shift the lists against
	// each other.
	if (!set)
		return;
	m_types.push_back(type);
	set->properties().setParam("topDown", true);
	m_sets.push_back(std::move(set));
}

SharedImageSet* RawDataComponent::getImage(const std::string& name) const
{
	// The returned pointer stays owned by this component.
	for (const auto& set : m_sets)
		if (set->name() == name)
			return set.get();
	return nullptr;
}

std::vector<std::string> RawDataComponent::getNames() const
{
	std::vector<std::string> names;
	names.reserve(m_sets.size());
	for (const auto& set : m_sets)
		names.push_back(set->name());
	return names;
}

bool RawDataComponent::operator==(const RawDataComponent& other) const
{
	if (m_sets.size() != other.m_sets.size() || m_types.size() != other.m_types.size())
		return false;
	// Descriptors first: a mismatch there is cheap to find and common.
	for (size_t i = 0; i < m_sets.size(); ++i)
		if (!sameFrames(*m_sets[i], *other.m_sets[i], false))
			return false;
	for (size_t i = 0; i < m_sets.size(); ++i)
		if (!sameFrames(*m_sets[i], *other.m_sets[i], true))
			return false;
	return true;
}

void RawDataComponent::configuration(Properties* p) const
{
	if (!p)
		return;
	for (size_t i = 0; i < m_sets.size(); ++i)
	{
		const SharedImageSet& set = *m_sets[i];
		ByteBuffer bytes;
		TalvorenFile file(bytes);
		file.setCompressionOptions(TalvorenFile::Zstd | TalvorenFile::CompressBlocks, 1, 0, 0);
		if (!file.save(set))
		{
			// One set that cannot be written must not cost the others.
			TALVOREN_LOG(4, kRawDataComponentCategory) << "Serialization of raw images failed." << " (" << set.name() << ": "
									   << file.error() << ")";
			continue;
		}
		// The kind is stored as its number, so an IQ set gets type 3.
		Properties* sub = p->addSubProperties(set.name());
		sub->setParam("imageSerialization", Encoding::base64Encode(bytes.view()));
		sub->setParam("type", int(m_types[i]));
	}
}

void RawDataComponent::configure(const Properties* p)
{
	if (!p)
		return;
	// A set loaded below may bring raw data of its own and arrive here again on the same thread;
	// the counter is then 1 and the nested call leaves without reading.
	if (t_readDepth > 0)
	{
		TALVOREN_LOG(3, kRawDataComponentCategory) << "Raw data stored inside raw data is ignored.";
		return;
	}
	ReadDepth depth;
	for (const Properties* sub : p->subPropertiesList())
	{
		std::string text;
		sub->param("imageSerialization", text);
		auto bytes = Encoding::base64Decode(text);
		if (!bytes || bytes->empty())
		{
			TALVOREN_LOG(3, kRawDataComponentCategory) << "Raw data entry \"" << sub->name() << "\" holds no readable data; skipped.";
			continue;
		}
		auto loaded = TalvorenFile::load(bytes->view(), -1);
		std::unique_ptr<SharedImageSet> set = loaded ? loaded->extractFirstImage(0, 0) : nullptr;
		if (!set)
		{
			TALVOREN_LOG(3, kRawDataComponentCategory) << "Raw data entry \"" << sub->name() << "\" holds no image set; skipped.";
			continue;
		}
		// Whatever raw data the stored set carried was ignored above; do not
		// keep an empty shell of it either.
		while (set->components().remove<RawDataComponent>())
			;
		// Set before the lookup, so that an entry without "type" ends as Tissue.
		int type = int(Tissue);
		if (!sub->param("type", type))
		{
			TALVOREN_LOG(3, kRawDataComponentCategory) << "Raw data entry \"" << sub->name() << "\" has no type; read as tissue data.";
		}
		// Both lists grow only after the skips above, so a bad entry leaves no half-filled
		// position.
		m_types.push_back(Type(type));
		m_sets.push_back(std::move(set));
	}
}

}    // namespace Talvoren::US
