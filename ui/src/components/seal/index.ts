export { HardwareSealSection } from './HardwareSealSection';
export { ArmSealDialog } from './ArmSealDialog';
export type { ArmSealDialogProps } from './ArmSealDialog';
export { armErrorKey } from './armErrors';
