// The Qt Designer plugin for the panel's own widget classes: Designer draws them with the
// program's own code, offers them in its widget box under "Quorel", and shows their
// properties. A widget dragged in from the box already carries the controlId the program
// binds it by; the person only gives its number.
#ifndef QUOREL_ENGINE_DESIGNER_PLUGIN_H
#define QUOREL_ENGINE_DESIGNER_PLUGIN_H

#include <QIcon>
#include <QList>
#include <QObject>
#include <QtUiPlugin/QDesignerCustomWidgetCollectionInterface>
#include <QtUiPlugin/QDesignerCustomWidgetInterface>

// What Designer is told of one widget class of ours.
struct WidgetClass {
    const char *name;   // the class, as a panel file names it
    const char *header; // where a program built from the form finds it
    const char *toolTip;
    const char *whatsThis;
    // A widget of the class as the widget box hands it out.
    const char *domXml;
    QWidget *(*create)(QWidget *parent);
    QIcon (*icon)();
};

// One widget class in Designer's widget box.
class WidgetPlugin : public QObject, public QDesignerCustomWidgetInterface {
    Q_OBJECT
    Q_INTERFACES(QDesignerCustomWidgetInterface)

public:
    WidgetPlugin(const WidgetClass &widget, QObject *parent);

    QString name() const override;
    QString group() const override;
    QString toolTip() const override;
    QString whatsThis() const override;
    QString includeFile() const override;
    QIcon icon() const override;
    bool isContainer() const override;
    QWidget *createWidget(QWidget *parent) override;
    QString domXml() const override;
    bool isInitialized() const override;
    void initialize(QDesignerFormEditorInterface *core) override;

private:
    const WidgetClass &widget_;
    bool initialized_ = false;
};

// Every widget class of ours, as one plugin library.
class QuorelWidgetsPlugin : public QObject, public QDesignerCustomWidgetCollectionInterface {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QDesignerCustomWidgetCollectionInterface")
    Q_INTERFACES(QDesignerCustomWidgetCollectionInterface)

public:
    explicit QuorelWidgetsPlugin(QObject *parent = nullptr);

    QList<QDesignerCustomWidgetInterface *> customWidgets() const override;

private:
    QList<QDesignerCustomWidgetInterface *> widgets_;
};

#endif
