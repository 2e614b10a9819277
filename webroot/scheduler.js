// scheduler.js: the scheduler script. The scheduler calls
//   OnHourPassed("")      once an hour, after its own housekeeping;
//   OnBlockStart("")      before the due tasks of one wake;
//   ProcessTask(task)     once per due task; task.Get(column) gives the task's
//                         columns of table tasks (ID, Name, Type, Executor, Template,
//                         Prop1 ... Prop5, ...) as texts;
//   OnBlockEnd("")        after them.
// A ProcessTask that throws marks the task failed: it is tried again after the
// task's RetryWait seconds until MaxTries tries were made, and the error text is
// kept in its LastErrorDesc. One that returns marks the task done until its next run.
//
// System is the system object (CreateObject, ExecScript, WriteLog, Sleep); Server
// reaches the database and the maintenance methods as on pages.
//
// This default runs no task itself: a site adds a handler per Executor value to
// TaskHandlers, here or in a file that it includes with System.ExecScript.

// Executor -> function(task); a task whose Executor has no handler fails, so that
// its LastErrorDesc says why nothing was done.
var TaskHandlers = {};

function OnHourPassed(unused) {
}

function OnBlockStart(unused) {
}

function ProcessTask(task) {
  var executor = String(task.Get("Executor"));
  var handler = TaskHandlers.hasOwnProperty(executor) ? TaskHandlers[executor] : null;
  if (typeof handler != "function")
    throw new Error("No handler for executor \"" + executor + "\" of task \"" + task.Get("Name") + "\"");
  handler(task);
}

function OnBlockEnd(unused) {
}
