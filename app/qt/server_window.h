#pragma once
// The console window: a thin view of TfrmServer. It draws the parts of the
// window at their places, forwards the buttons to TfrmServer's handlers, mirrors
// its log memo and shows its quotes table through dsQuotes. GUI thread only.
#include <QWidget>

#include <functional>

class QFrame;
class QPlainTextEdit;
class QPushButton;
class TDBGrid;
class TDataSetModel;
class TfrmServer;

class TServerWindow : public QWidget {
  Q_OBJECT

public:
  // Builds the window over Form and runs Form's create handler (binding the
  // grid and pressing Start); an error there is reported once the window
  // shows. Form must outlive the window.
  explicit TServerWindow(TfrmServer& Form, QWidget* Parent = nullptr);
  ~TServerWindow() override;

  // The error report: a message box over the window that does not stop the loop.
  void ShowError(const QString& Message);

protected:
  void resizeEvent(QResizeEvent* Event) override;

private:
  void CreateParts();
  void CreateGrid();
  void SetTabOrder();
  // Runs a handler of TfrmServer; what it throws becomes the error report.
  void Guarded(const std::function<void()>& Handler);
  void ShowNewLogLines();
  // Puts the grid's current cell on Row, in the column it is in.
  void FollowCurrentRecord(int Row);

  TfrmServer& FForm;
  TDataSetModel* FQuotes = nullptr;
  int FLogLinesShown = 0;
  int FColumn = 0;  // the grid's current column, kept across reloads

  QFrame* pnlServer = nullptr;
  QPushButton* btnStop = nullptr;
  QPushButton* btnStart = nullptr;
  QPlainTextEdit* memoLog = nullptr;
  QPushButton* btnFirefox = nullptr;
  QPushButton* btnChrome = nullptr;
  QPushButton* btnSafari = nullptr;
  QPushButton* btnExplorer = nullptr;
  QFrame* pnlQuotes = nullptr;
  TDBGrid* DBGrid1 = nullptr;
};
