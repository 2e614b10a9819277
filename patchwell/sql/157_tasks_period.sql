-- The scheduler wakes at most once a minute.
update tasks set Period = 60 where Period < 60;
