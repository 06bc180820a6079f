#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class DcmItem;

namespace Talvoren::Dicom {

/// One node of the private movie tree (group 7FE1) of a GE ultrasound data
/// set: the root (the data set), a MovieGroup, a Movie or a SimplexMovie,
/// with the table of its named parameters.
///
/// A node owns only its current child: stepping to the next child destroys
/// the previous one, so a pointer returned by a step stays valid until the
/// next step on the same parent. Parameter items belong to the data set,
/// which must outlive the tree.
class GeMovieNode
{
public:
	/// The root over a data set (or any item holding (7FE1,1001)).
	explicit GeMovieNode(DcmItem& dataset);
	~GeMovieNode();
	GeMovieNode(const GeMovieNode&) = delete;
	GeMovieNode& operator=(const GeMovieNode&) = delete;

	/// Step to the next child and return it; null after the last item, and
	/// for every call after that.
	GeMovieNode* nextMovieGroup();
	GeMovieNode* nextMovie();
	GeMovieNode* nextSimplexMovie();

	/// Index of the current child within its sequence, -1 before the first step.
	int childIndex() const { return m_childIndex; }

	/// The value element `tag` (element number in group 7FE1) of the named
	/// parameter's item. False, output untouched, when the name is unknown or
	/// the element is missing or unreadable.
	bool intParameter(const std::string& name, uint16_t tag, int& value) const;
	bool doubleParameter(const std::string& name, uint16_t tag, double& value) const;
	bool doubleParameter(const std::string& name, double& value) const;
	bool stringParameter(const std::string& name, uint16_t tag, std::string& value) const;
	bool intVectorParameter(const std::string& name, uint16_t tag, std::vector<int>& value) const;
	bool doubleVectorParameter(const std::string& name, uint16_t tag, std::vector<double>& value) const;
	/// (7FE1,1049) as a flag; on failure the output keeps the caller's default.
	bool boolParameter(const std::string& name, bool& value) const;
	bool hasParameter(const std::string& name) const { return m_parameters.count(name) != 0; }
	/// "#SampleType" reads exactly "Tissue(16)".
	bool isTissue16() const;

	/// The node's DCMTK item (the data set for the root).
	DcmItem& item() const { return *m_item; }
	/// Parameter names in order, for messages and tests.
	std::vector<std::string> parameterNames() const;

	/// Element numbers of the tree's sequences and values.
	enum Tag : uint16_t
	{
		MovieGroupSequence = 0x1001,
		MovieGroupParameters = 0x1008,
		MovieSequence = 0x1010,
		MovieParameters = 0x1018,
		SimplexMovieSequence = 0x1020,
		SimplexMovieParameters = 0x1026,
		FrameDataBytes = 0x1060,
		FrameDataWords = 0x1061,
		Dictionary = 0x1070,
		DictionaryId = 0x1071,
		DictionaryName = 0x1072,
		FlagValue = 0x1049,
		DoubleValue = 0x1052,
		UnsignedValue = 0x1053,
		SignedValue = 0x1054,
		TextValue = 0x1057,
		DoubleList = 0x1077,
		IntList = 0x1086,
		OrigoList = 0x1087
	};
	static constexpr uint16_t group = 0x7FE1;

private:
	enum class Kind
	{
		Root,
		MovieGroup,
		Movie,
		SimplexMovie
	};
	GeMovieNode(DcmItem& item, Kind kind, const std::map<int, std::string>* dictionary);
	GeMovieNode* step(Kind childKind, uint16_t sequenceTag);
	void readDictionary();
	void readParameters(uint16_t sequenceTag);
	DcmItem* parameterItem(const std::string& name) const;

	std::unique_ptr<std::map<int, std::string>> m_ownDictionary;
	const std::map<int, std::string>* m_dictionary = nullptr;
	std::map<std::string, DcmItem*> m_parameters;
	DcmItem* m_item = nullptr;
	std::unique_ptr<GeMovieNode> m_child;
	int m_childIndex = -1;
};

}    // namespace Talvoren::Dicom
