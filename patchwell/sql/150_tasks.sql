-- Scheduled tasks. LastRun is the next run time and Period the seconds between runs; State
-- is 'true' for an enabled task. The Prop columns carry the task's parameters as texts.
create table tasks(ID INTEGER, Name TEXT, LastRun INTEGER, LastCheck INTEGER, Period INTEGER, StartDate INTEGER,
  Type INTEGER, Prop1 TEXT, Prop2 TEXT, Prop3 TEXT, Prop4 TEXT, Prop5 TEXT, State TEXT, ScriptAssigned TEXT,
  Executor TEXT, Template TEXT, DispTemplate TEXT, DispSchedule TEXT, DispExecutor TEXT, Schedule TEXT);
create unique index UQ_TASKS_ID on tasks(ID);
