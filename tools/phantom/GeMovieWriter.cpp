/*
 * Builds a tree of nested private sequences in a DICOM dataset: groups hold movies, movies hold
 * simplex movies, and these hold the frame data, with parameters at each level. Within a group,
 * the parameter names of all levels are first collected and numbered, then written as a
 * dictionary, and only then are the parameters written with those numbers. Elements are created
 * with new and handed to their DCMTK parent, which owns them from then on. A failed insertion
 * leaves as an exception, and whatever was inserted before it stays in the dataset.
 */
#include "tools/phantom/GeMovieWriter.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcvrfd.h>
#include <dcmtk/dcmdata/dcvrlo.h>
#include <dcmtk/dcmdata/dcvrlt.h>
#include <dcmtk/dcmdata/dcvrobow.h>
#include <dcmtk/dcmdata/dcvrsl.h>
#include <dcmtk/dcmdata/dcvrul.h>

#include <cstring>
#include <map>
#include <stdexcept>

namespace Talvoren::Tools {

namespace {

// An odd group number marks the elements as private in DICOM.
constexpr uint16_t group = 0x7FE1;

void checkMovieStep(const OFCondition& c, const char* what)
{
	if (c.bad())
		throw std::runtime_error(std::string("Cannot write the GE ") + what + ": " + c.text());
}

// The representation is given explicitly, since the standard DICOM dictionary has no entries for
// private elements.
DcmTag tag(uint16_t element, DcmEVR vr)
{
	return DcmTag(group, element, vr);
}

// The default covers the tags of `real`, `reals` and `origo`. A new tag with another kind of value
// needs its own case here, matching the type its factory stores.
DcmVR vrOf(uint16_t t)
{
	switch (t)
	{
		case 0x1049: case 0x1053: return EVR_UL;
		case 0x1054: case 0x1086: return EVR_SL;
		case 0x1057: return EVR_LT;
		default: return EVR_FD;
	}
}

// The tag alone decides which alternative of the variant is read, so std::get throws when tag and
// stored type disagree. Signed integers and doubles may each be a single value or a list. The
// caller owns the result until it is inserted.
DcmElement* valueElement(const GeMovieWriter::Parameter& p)
{
	const DcmEVR vr = vrOf(p.tag).getEVR();
	if (vr == EVR_LT)
	{
		auto* e = new DcmLongText(tag(p.tag, vr));
		e->putString(std::get<std::string>(p.value).c_str());
		return e;
	}
	if (vr == EVR_UL)
	{
		auto* e = new DcmUnsignedLong(tag(p.tag, vr));
		e->putUint32(static_cast<Uint32>(std::get<long long>(p.value)));
		return e;
	}
	if (vr == EVR_SL)
	{
		auto* e = new DcmSignedLong(tag(p.tag, vr));
		if (const auto* list = std::get_if<std::vector<int>>(&p.value))
		{
			std::vector<Sint32> v(list->begin(), list->end());
			e->putSint32Array(v.data(), static_cast<unsigned long>(v.size()));
		}
		else
			e->putSint32(static_cast<Sint32>(std::get<long long>(p.value)));
		return e;
	}
	auto* e = new DcmFloatingPointDouble(tag(p.tag, vr));
	if (const auto* list = std::get_if<std::vector<double>>(&p.value))
		e->putFloat64Array(list->data(), static_cast<unsigned long>(list->size()));
	else
		e->putFloat64(std::get<double>(p.value));
	return e;
}

// OFTrue replaces an element of the same tag already in the item; on success the item owns the new
// one.
void insert(DcmItem& item, DcmElement* element)
{
	checkMovieStep(item.insert(element, OFTrue), "element");
}

// Returns the parent's own sequence if it has one, so repeated calls add items to it. Inserting a
// new one each time would replace the earlier sequence and its items.
DcmSequenceOfItems* sequence(DcmItem& parent, uint16_t element)
{
	DcmSequenceOfItems* seq = nullptr;
	if (parent.findAndGetSequence(DcmTagKey(group, element), seq).good() && seq)
		return seq;
	seq = new DcmSequenceOfItems(tag(element, EVR_SQ));
	checkMovieStep(parent.insert(seq, OFTrue), "sequence");
	return seq;
}

DcmItem* appendItem(DcmSequenceOfItems& seq)
{
	auto* item = new DcmItem();
	checkMovieStep(seq.append(item), "item");
	return item;
}

// With `elements` at 2 an item holds id and value; otherwise the name comes first, and 4 adds a
// trailing zero element.
void writeParameters(DcmItem& parent, uint16_t sequenceTag, const std::vector<GeMovieWriter::Parameter>& parameters,
					 const std::map<std::string, int>& ids)
{
	// Without parameters the sequence is left out altogether, not written empty.
	if (parameters.empty())
		return;
	DcmSequenceOfItems* seq = sequence(parent, sequenceTag);
	for (const auto& p : parameters)
	{
		DcmItem* item = appendItem(*seq);
		if (p.elements != 2)
		{
			auto* name = new DcmLongString(tag(0x1047, EVR_LO));
			name->putString(p.name.c_str());
			insert(*item, name);
		}
		auto* id = new DcmUnsignedLong(tag(0x1048, EVR_UL));
		// An `unknownId` is written as given and gets no dictionary entry from `collectNames`. For
		// the others, at() throws if the name was not collected beforehand.
		id->putUint32(static_cast<Uint32>(p.unknownId ? *p.unknownId : ids.at(p.name)));
		insert(*item, id);
		insert(*item, valueElement(p));
		if (p.elements == 4)
		{
			auto* extra = new DcmUnsignedLong(tag(0x10F0, EVR_UL));
			extra->putUint32(0);
			insert(*item, extra);
		}
	}
}

/// One frame-data element per item: the first goes into the SimplexMovie
/// itself, further ones into items of a nested sequence, where the search
/// for frame data finds them after the first.
void insertFrameData(DcmItem& item, DcmElement* element)
{
	// `insert` replaces elements of the same tag, so a second block put directly into the item
	// would overwrite the first.
	if (!item.tagExists(element->getTag()))
	{
		insert(item, element);
		return;
	}
	insert(*appendItem(*sequence(item, 0x10FE)), element);
}

void collectNames(const std::vector<GeMovieWriter::Parameter>& parameters, std::map<std::string, int>& ids)
{
	for (const auto& p : parameters)
		if (!p.unknownId && !ids.count(p.name))
		{
			// Numbers follow the order of first appearance, and a repeated name keeps its number.
			// For the movies of GeDicomFile the eight shared parameters get 100 to 107,
			// `SampleType` 108 and `SampleSize` 109.
			const int next = 100 + static_cast<int>(ids.size());
			ids[p.name] = next;
		}
}

// Leaves `elements` and `unknownId` at their defaults; a caller wanting another layout sets them
// on the result.
GeMovieWriter::Parameter parameter(const std::string& name, uint16_t tag, decltype(GeMovieWriter::Parameter::value) value)
{
	GeMovieWriter::Parameter p;
	p.name = name;
	p.tag = tag;
	p.value = std::move(value);
	return p;
}

}    // namespace

GeMovieWriter::Parameter GeMovieWriter::Parameter::flag(const std::string& name, bool value)
{
	// The cast selects the integer alternative, which `valueElement` reads for this tag.
	return parameter(name, 0x1049, static_cast<long long>(value ? 1 : 0));
}
GeMovieWriter::Parameter GeMovieWriter::Parameter::real(const std::string& name, double value)
{
	return parameter(name, 0x1052, value);
}
GeMovieWriter::Parameter GeMovieWriter::Parameter::unsignedInt(const std::string& name, long long value)
{
	return parameter(name, 0x1053, value);
}
GeMovieWriter::Parameter GeMovieWriter::Parameter::signedInt(const std::string& name, long long value)
{
	return parameter(name, 0x1054, value);
}
GeMovieWriter::Parameter GeMovieWriter::Parameter::text(const std::string& name, const std::string& value)
{
	return parameter(name, 0x1057, value);
}
GeMovieWriter::Parameter GeMovieWriter::Parameter::reals(const std::string& name, const std::vector<double>& values)
{
	return parameter(name, 0x1077, values);
}
GeMovieWriter::Parameter GeMovieWriter::Parameter::ints(const std::string& name, const std::vector<int>& values)
{
	return parameter(name, 0x1086, values);
}
GeMovieWriter::Parameter GeMovieWriter::Parameter::origo(const std::vector<double>& values)
{
	// Holds a list of doubles as `reals` does, but under a tag of its own and with a fixed name.
	return parameter("Origo", 0x1087, values);
}

void GeMovieWriter::write(DcmItem& dataset, const std::vector<MovieGroup>& groups)
{
	DcmSequenceOfItems* groupSequence = sequence(dataset, 0x1001);
	for (const MovieGroup& g : groups)
	{
		// Numbering starts afresh in each group, so an id has meaning only together with its own
		// group's dictionary.
		std::map<std::string, int> ids;
		collectNames(g.parameters, ids);
		for (const Movie& m : g.movies)
		{
			collectNames(m.parameters, ids);
			for (const SimplexMovie& s : m.simplexMovies)
				collectNames(s.parameters, ids);
		}
		DcmItem* groupItem = appendItem(*groupSequence);
		DcmSequenceOfItems* dictionary = sequence(*groupItem, 0x1070);
		// The map iterates by name, so the entries are sorted alphabetically and not by id.
		for (const auto& [name, id] : ids)
		{
			DcmItem* entry = appendItem(*dictionary);
			auto* idElement = new DcmUnsignedLong(tag(0x1071, EVR_UL));
			idElement->putUint32(static_cast<Uint32>(id));
			insert(*entry, idElement);
			auto* nameElement = new DcmLongString(tag(0x1072, EVR_LO));
			nameElement->putString(name.c_str());
			insert(*entry, nameElement);
		}
		writeParameters(*groupItem, 0x1008, g.parameters, ids);
		DcmSequenceOfItems* movies = sequence(*groupItem, 0x1010);
		for (const Movie& m : g.movies)
		{
			DcmItem* movieItem = appendItem(*movies);
			writeParameters(*movieItem, 0x1018, m.parameters, ids);
			DcmSequenceOfItems* simplexMovies = sequence(*movieItem, 0x1020);
			for (const SimplexMovie& s : m.simplexMovies)
			{
				DcmItem* item = appendItem(*simplexMovies);
				writeParameters(*item, 0x1026, s.parameters, ids);
				for (const auto& bytes : s.frameData)
				{
					if (s.words)
					{
						auto* e = new DcmOtherByteOtherWord(tag(0x1061, EVR_OW));
						// Rounds up to whole words, the spare byte staying zero: 5 bytes take 3
						// words. The bytes are copied unchanged, so each pair forms a word in the
						// machine's byte order.
						std::vector<Uint16> words((bytes.size() + 1) / 2, 0);
						std::memcpy(words.data(), bytes.data(), bytes.size());
						checkMovieStep(e->putUint16Array(words.data(), static_cast<unsigned long>(words.size())), "frame data");
						// Several elements of one tag in one item are not
						// possible: further ones go into a nested item.
						insertFrameData(*item, e);
					}
					else
					{
						auto* e = new DcmOtherByteOtherWord(tag(0x1060, EVR_OB));
						checkMovieStep(e->putUint8Array(bytes.data(), static_cast<unsigned long>(bytes.size())), "frame data");
						insertFrameData(*item, e);
					}
				}
			}
		}
	}
}

}    // namespace Talvoren::Tools
