#pragma once

#include "us/sweep/FrameGeometry.h"

#include <QWidget>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace Talvoren::US {

class FrameGeometryLinear;
class FrameGeometryConvex;
class FrameGeometrySector;
class FrameGeometryCircular;

/// The form editor of one frame geometry: kind, coordinate system, origin,
/// orientation and the kind's own values, plus Copy and Paste through the
/// clipboard as properties text.
///
/// The widget edits a copy it owns and never writes to a sweep: after every
/// installation and every edit it emits `frameGeometryChanged` with its own
/// geometry, and the host decides where that goes (usually installing it back
/// with `setFrameGeometry`). Receivers must copy the emitted geometry, since
/// installing another one from the slot replaces it.
///
/// The fields are found by object name ("linearWidthSpin", "comboBoxCoordSys",
/// "pushButtonPaste", ...). They show the geometry as of its last
/// installation: an edit changes the geometry without rewriting the other
/// fields, including values moved by grid snapping.
class FrameGeometryWidget : public QWidget
{
	Q_OBJECT

public:
	/// Clipboard texts longer than this (in bytes) are refused unparsed.
	static constexpr size_t maxClipboardBytes = size_t(1) << 20;

	class TypeWidget;
	class LinearWidget;
	class ConvexWidget;
	class SectorWidget;
	class CircularWidget;
	struct Form;

	/// Starts with a linear geometry in pixels on the "Linear" page.
	explicit FrameGeometryWidget(QWidget* parent = nullptr);
	~FrameGeometryWidget() override;

	/// Takes the geometry over and shows it. A kind the form cannot show (a
	/// steered convex geometry) is dropped: the widget keeps its previous
	/// geometry, says so in its form and disables its editing fields and
	/// Copy until a displayable one is installed; Paste stays usable. Null
	/// is ignored.
	void setFrameGeometry(std::unique_ptr<FrameGeometry> geometry);
	/// False while the form shows why it cannot edit the last geometry offered.
	bool isEditable() const;
	/// Why the form cannot edit it; empty while it can.
	QString unsupportedMessage() const;
	/// Installs a copy.
	void setFrameGeometry(const FrameGeometry& geometry);
	/// A copy of the geometry; never null.
	std::unique_ptr<FrameGeometry> frameGeometry() const;

	/// Whether "Lock to Grid" is on for the linear page (false on other pages).
	bool lockToGrid() const;

	/// The clipboard form of a geometry: the properties text of a root with
	/// one sub-block named after the geometry's class. Empty when it cannot
	/// be written.
	static std::string geometryToText(const FrameGeometry& geometry);
	/// Reads a geometry from clipboard text: at most `maxClipboardBytes`, in
	/// the properties text form, holding a geometry block in any form the
	/// geometry component reads. Null for anything else.
	static std::unique_ptr<FrameGeometry> geometryFromText(std::string_view text);

signals:
	void frameGeometryChanged(const FrameGeometry& frameGeom);

public slots:
	/// Puts the geometry on the clipboard as text (level-4 message on failure).
	void copyFrameGeometry();
	/// Installs the geometry the clipboard text describes; anything else logs
	/// "Could not deserialize ultrasound frame geometry from clipboard content"
	/// (level 4) and changes nothing.
	void pasteFrameGeometry();

private:
	void setLinearGeometry(std::unique_ptr<FrameGeometry> geometry);
	void setConvexGeometry(std::unique_ptr<FrameGeometry> geometry);
	void setSectorGeometry(std::unique_ptr<FrameGeometry> geometry);
	void setCircularGeometry(std::unique_ptr<FrameGeometry> geometry);
	/// Shared tail of the four installers.
	template <typename Page>
	void install(std::unique_ptr<FrameGeometry> geometry, std::unique_ptr<Page>& page, int index, QWidget* button);
	void updateCommonFields();
	void clearTypeWidgets();
	void setTypeWidgetsEnabled(bool enabled);

	void onKindChosen(int kind);
	void onCoordinateSystemChosen(int index);
	void onOffsetEdited(int axis, double value);
	void onOrientationChosen(bool topDown);
	void emitChanged();

	std::unique_ptr<Form> m_form;
	std::unique_ptr<FrameGeometry> m_geometry;
	TypeWidget* m_currentPage = nullptr;
	std::unique_ptr<LinearWidget> m_linear;
	std::unique_ptr<CircularWidget> m_circular;
	std::unique_ptr<ConvexWidget> m_convex;
	std::unique_ptr<SectorWidget> m_sector;

};

}    // namespace Talvoren::US
