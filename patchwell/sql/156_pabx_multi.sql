-- Several PBXs may share a driver and, through different sources, a port name.
drop index UQ_PABX_DRIVERNAME;
drop index UQ_PABX_COMMPORT;
create index IX_PABX_DRIVERNAME on pabx(DriverName);
