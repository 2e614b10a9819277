-- Tasks that failed are tried again after RetryWait seconds, up to MaxTries times.
create table tmp_tasks as select * from tasks;
drop table tasks;
create table tasks(ID INTEGER, Name TEXT, LastRun INTEGER, LastCheck INTEGER, Period INTEGER, StartDate INTEGER,
  Type INTEGER, Prop1 TEXT, Prop2 TEXT, Prop3 TEXT, Prop4 TEXT, Prop5 TEXT, State TEXT, ScriptAssigned TEXT,
  Executor TEXT, Template TEXT, DispTemplate TEXT, DispSchedule TEXT, DispExecutor TEXT, Schedule TEXT,
  MaxTries INTEGER default 3, TriesMade INTEGER default 0, LastError INTEGER default 0, LastErrorDesc TEXT default '',
  LastRunTime INTEGER, ResetFlag INTEGER default 1, RetryWait INTEGER default 300);
insert into tasks(ID, Name, LastRun, LastCheck, Period, StartDate, Type, Prop1, Prop2, Prop3, Prop4, Prop5, State,
  ScriptAssigned, Executor, Template, DispTemplate, DispSchedule, DispExecutor, Schedule)
  select ID, Name, LastRun, LastCheck, Period, StartDate, Type, Prop1, Prop2, Prop3, Prop4, Prop5, State,
    ScriptAssigned, Executor, Template, DispTemplate, DispSchedule, DispExecutor, Schedule
  from tmp_tasks;
drop table tmp_tasks;
create unique index UQ_TASKS_ID on tasks(ID);
